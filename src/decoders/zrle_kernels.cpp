#include "decoders/zrle_kernels.h"

#include <cstring>

#include "decoders/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

// Packed indices of 1, 2 and 4 bits are looked up by a 4-bit key per pixel: the index, shifted
// to where it sits within its half-byte (key = index << shift). The lookup table maps every key
// back to its palette entry, so one byte shuffle serves all three widths.
constexpr int key_palette_index(int bits, int key) {
    if (bits == 1) return key != 0;
    if (bits == 2) return (key & 3) | (key >> 2);
    return key;
}

// The 16 lookup entries as four planes of bytes (byte 0 of every entry, then byte 1, ...).
struct key_planes {
    alignas(16) uint8_t byte[4][16];
};

// How one vector of keys is gathered: for each key position, the source byte of its pixel and the
// half-byte mask that isolates the key (in the high half-byte when shifted down by 4).
struct key_layout {
    alignas(32) uint8_t source[32];
    alignas(32) uint8_t mask_high[32];
    alignas(32) uint8_t mask_low[32];
};

// The layout for chunks of 16 pixels (one lane) or 32 (two lanes of 16 key positions).
template <int BITS, int LANES>
constexpr key_layout make_key_layout() {
    key_layout k{};
    for (int l = 0; l < LANES; ++l)
        for (int j = 0; j < 16; ++j) {
            // Two lanes: each 4-pixel group of a lane is followed by the other lane's, so the
            // in-lane interleaving of the planes gives the pixels in order without a lane cross.
            const int px = LANES == 1 ? j : 8 * (j / 4) + 4 * l + j % 4;
            const int bit = px * BITS;  // from the top of the chunk's first byte
            const int in_byte = bit % 8;
            const int shift = 4 - in_byte % 4 - BITS;
            const uint8_t mask = static_cast<uint8_t>(((1 << BITS) - 1) << shift);
            const int pos = 16 * l + j;
            k.source[pos] = static_cast<uint8_t>(bit / 8);
            k.mask_high[pos] = in_byte < 4 ? mask : 0;
            k.mask_low[pos] = in_byte < 4 ? 0 : mask;
        }
    for (int j = 16 * LANES; j < 32; ++j) k.source[j] = k.mask_high[j] = k.mask_low[j] = 0;
    return k;
}

template <int BITS, int LANES>
constexpr key_layout KEY_LAYOUT = make_key_layout<BITS, LANES>();

// Rows of the commonest tile kinds with byte shuffles (SSSE3, present on every x86-64 CPU of
// the last fifteen years; AVX2 where the CPU has it; both checked once at run time).

// 4 compact pixels (12 of the 16 bytes at p) as framebuffer pixels.
__attribute__((target("ssse3"))) inline void convert4_ssse3(const uint8_t *p, uint32_t *out) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i top = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm_or_si128(_mm_shuffle_epi8(in, spread), top));
}

// Whole rows of 3-byte compact pixels at p; the 16-byte loads may read into the bytes after the
// rows up to `end`, never past it. Returns the pixels done in the last row (the caller finishes
// them; every earlier row is done whole).
__attribute__((target("ssse3"))) int convert_rows_ssse3(const uint8_t *p, const uint8_t *end,
                                                        uint32_t *row, size_t pitch, int tw,
                                                        int rows) {
    int col = 0;
    for (int r = 0; r < rows; ++r, row += pitch) {
        for (col = 0; col + 4 <= tw && p + 16 <= end; col += 4, p += 12)
            convert4_ssse3(p, row + col);
        if (r + 1 == rows) break;
        for (; col < tw; ++col, p += 3) row[col] = cpixel24(p);
    }
    return col;
}

// As convert_rows_ssse3, 8 pixels at a time (then 4).
__attribute__((target("avx2"))) int convert_rows_avx2(const uint8_t *p, const uint8_t *end,
                                                      uint32_t *row, size_t pitch, int tw,
                                                      int rows) {
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0,
                                            1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i top = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    int col = 0;
    for (int r = 0; r < rows; ++r, row += pitch) {
        for (col = 0; col + 8 <= tw && p + 28 <= end; col += 8, p += 24) {
            // Pixels 0-3 in the low lane, 4-7 in the high one.
            const __m256i in = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12)), 1);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(row + col),
                                _mm256_or_si256(_mm256_shuffle_epi8(in, spread), top));
        }
        for (; col + 4 <= tw && p + 16 <= end; col += 4, p += 12) convert4_ssse3(p, row + col);
        if (r + 1 == rows) break;
        for (; col < tw; ++col, p += 3) row[col] = cpixel24(p);
    }
    return col;
}

// The planes of a 16-entry table, by a 4 x 4 transpose of its bytes.
__attribute__((target("ssse3"))) void make_planes_ssse3(const uint32_t *table, key_planes *planes) {
    // Within each group of 4 entries: byte 0 of each, then byte 1 of each, ...
    const __m128i group = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    __m128i t[4];
    for (int i = 0; i < 4; ++i)
        t[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 4 * i)),
                                group);
    __m128i a = _mm_unpacklo_epi32(t[0], t[1]), b = _mm_unpacklo_epi32(t[2], t[3]);
    __m128i c = _mm_unpackhi_epi32(t[0], t[1]), d = _mm_unpackhi_epi32(t[2], t[3]);
    auto *out = reinterpret_cast<__m128i *>(planes->byte);
    _mm_store_si128(out, _mm_unpacklo_epi64(a, b));
    _mm_store_si128(out + 1, _mm_unpackhi_epi64(a, b));
    _mm_store_si128(out + 2, _mm_unpacklo_epi64(c, d));
    _mm_store_si128(out + 3, _mm_unpackhi_epi64(c, d));
}

// The 16 bytes at p of which only the first `bytes` are read.
template <int BYTES>
__attribute__((target("ssse3"))) inline __m128i load_exact(const uint8_t *p) {
    if constexpr (BYTES == 8) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    } else {
        uint32_t v = 0;
        std::memcpy(&v, p, BYTES);
        return _mm_cvtsi32_si128(static_cast<int>(v));
    }
}

// 16 pixels of BITS-bit indices (2 * BITS bytes at p) looked up and stored at out.
template <int BITS>
__attribute__((target("ssse3"))) inline void lookup16_ssse3(const uint8_t *p, uint32_t *out,
                                                            const __m128i planes[4]) {
    const key_layout &k = KEY_LAYOUT<BITS, 1>;
    const __m128i in = _mm_shuffle_epi8(
        load_exact<2 * BITS>(p), _mm_load_si128(reinterpret_cast<const __m128i *>(k.source)));
    // A 16-bit shift: the high half-byte of every byte moves down; the masks drop what the
    // neighbouring byte shifted in.
    const __m128i key = _mm_or_si128(
        _mm_and_si128(_mm_srli_epi16(in, 4),
                      _mm_load_si128(reinterpret_cast<const __m128i *>(k.mask_high))),
        _mm_and_si128(in, _mm_load_si128(reinterpret_cast<const __m128i *>(k.mask_low))));
    const __m128i b0 = _mm_shuffle_epi8(planes[0], key), b1 = _mm_shuffle_epi8(planes[1], key);
    const __m128i b2 = _mm_shuffle_epi8(planes[2], key), b3 = _mm_shuffle_epi8(planes[3], key);
    const __m128i lo01 = _mm_unpacklo_epi8(b0, b1), hi01 = _mm_unpackhi_epi8(b0, b1);
    const __m128i lo23 = _mm_unpacklo_epi8(b2, b3), hi23 = _mm_unpackhi_epi8(b2, b3);
    auto *o = reinterpret_cast<__m128i *>(out);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(lo01, lo23));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo01, lo23));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi01, hi23));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi01, hi23));
}

// Whole rows of a packed tile, 16 pixels at a time; returns the pixels done in each row (the
// same for every row), the caller finishes them.
template <int BITS>
__attribute__((target("ssse3"))) int unpack_rows_ssse3(const uint8_t *p, size_t row_size,
                                                       uint32_t *row, size_t pitch, int tw,
                                                       int rows, const key_planes &kp) {
    __m128i planes[4];
    for (int i = 0; i < 4; ++i)
        planes[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(kp.byte[i]));
    const int whole = tw & ~15;
    for (int r = 0; r < rows; ++r, p += row_size, row += pitch)
        for (int col = 0; col < whole; col += 16)
            lookup16_ssse3<BITS>(p + col * BITS / 8, row + col, planes);
    return whole;
}

template <int BYTES>
__attribute__((target("avx2"))) inline __m256i broadcast_exact(const uint8_t *p) {
    if constexpr (BYTES == 16) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    } else if constexpr (BYTES == 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return _mm256_set1_epi64x(static_cast<long long>(v));
    } else {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return _mm256_set1_epi32(static_cast<int>(v));
    }
}

// As unpack_rows_ssse3, 32 pixels at a time (then 16).
template <int BITS>
__attribute__((target("avx2"))) int unpack_rows_avx2(const uint8_t *p, size_t row_size,
                                                     uint32_t *row, size_t pitch, int tw, int rows,
                                                     const key_planes &kp) {
    const key_layout &k = KEY_LAYOUT<BITS, 2>;
    const __m256i source = _mm256_load_si256(reinterpret_cast<const __m256i *>(k.source));
    const __m256i mask_high = _mm256_load_si256(reinterpret_cast<const __m256i *>(k.mask_high));
    const __m256i mask_low = _mm256_load_si256(reinterpret_cast<const __m256i *>(k.mask_low));
    __m256i planes[4];
    __m128i planes16[4];
    for (int i = 0; i < 4; ++i) {
        planes16[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(kp.byte[i]));
        planes[i] = _mm256_broadcastsi128_si256(planes16[i]);
    }
    const int whole32 = tw & ~31, whole = tw & ~15;
    for (int r = 0; r < rows; ++r, p += row_size, row += pitch) {
        for (int col = 0; col < whole32; col += 32) {
            const __m256i in =
                _mm256_shuffle_epi8(broadcast_exact<4 * BITS>(p + col * BITS / 8), source);
            const __m256i key =
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(in, 4), mask_high),
                                _mm256_and_si256(in, mask_low));
            const __m256i b0 = _mm256_shuffle_epi8(planes[0], key);
            const __m256i b1 = _mm256_shuffle_epi8(planes[1], key);
            const __m256i b2 = _mm256_shuffle_epi8(planes[2], key);
            const __m256i b3 = _mm256_shuffle_epi8(planes[3], key);
            const __m256i lo01 = _mm256_unpacklo_epi8(b0, b1), hi01 = _mm256_unpackhi_epi8(b0, b1);
            const __m256i lo23 = _mm256_unpacklo_epi8(b2, b3), hi23 = _mm256_unpackhi_epi8(b2, b3);
            auto *o = reinterpret_cast<__m256i *>(row + col);
            _mm256_storeu_si256(o, _mm256_unpacklo_epi16(lo01, lo23));
            _mm256_storeu_si256(o + 1, _mm256_unpackhi_epi16(lo01, lo23));
            _mm256_storeu_si256(o + 2, _mm256_unpacklo_epi16(hi01, hi23));
            _mm256_storeu_si256(o + 3, _mm256_unpackhi_epi16(hi01, hi23));
        }
        if (whole32 < whole) lookup16_ssse3<BITS>(p + whole32 * BITS / 8, row + whole32, planes16);
    }
    return whole;
}

}  // namespace

int zrle_convert_rows_vector(const uint8_t *p, const uint8_t *end, uint32_t *row, size_t pitch,
                             int tw, int rows) {
    if (!cpu_has(CPU_SSSE3)) return -1;
    return cpu_has(CPU_AVX2) ? convert_rows_avx2(p, end, row, pitch, tw, rows)
                             : convert_rows_ssse3(p, end, row, pitch, tw, rows);
}

int zrle_unpack_rows_vector(const uint8_t *p, size_t row_size, uint32_t *row, size_t pitch, int tw,
                            int rows, int bits, const uint32_t *palette) {
    if (bits > 4 || tw < 16 || !cpu_has(CPU_SSSE3)) return 0;
    uint32_t table[16];
    for (int k = 0; k < 16; ++k) table[k] = palette[key_palette_index(bits, k)];
    key_planes planes;
    make_planes_ssse3(table, &planes);
    const bool wide = cpu_has(CPU_AVX2);
    if (bits == 1)
        return (wide ? unpack_rows_avx2<1> : unpack_rows_ssse3<1>)(p, row_size, row, pitch, tw,
                                                                   rows, planes);
    if (bits == 2)
        return (wide ? unpack_rows_avx2<2> : unpack_rows_ssse3<2>)(p, row_size, row, pitch, tw,
                                                                   rows, planes);
    return (wide ? unpack_rows_avx2<4> : unpack_rows_ssse3<4>)(p, row_size, row, pitch, tw, rows,
                                                               planes);
}

#else

int zrle_convert_rows_vector(const uint8_t *, const uint8_t *, uint32_t *, size_t, int, int) {
    return -1;
}

int zrle_unpack_rows_vector(const uint8_t *, size_t, uint32_t *, size_t, int, int, int,
                            const uint32_t *) {
    return 0;
}

#endif
