// ZRLE rectangles: one zlib stream per connection, 64 x 64 tiles of compact pixels.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "decoders/cpu_features.h"
#include "decoders/pixel_fill.h"
#include "client/client.h"

namespace {

constexpr uint32_t MAX_ZLIB_LENGTH = 0x1000000;
constexpr uint64_t INFLATE_SLACK = 65536;
// One inflate call counts its output space in 32 bits.
constexpr uint64_t MAX_INFLATE_PIXELS = 1073725439;
constexpr int TILE = 64;

// The largest inflate buffer kept from one rectangle to the next.
constexpr uint64_t MAX_KEPT_SCRATCH = 16u << 20;

// A buffer of at least size bytes for the inflated data: the kept one, grown when too small.
uint8_t *inflate_scratch(vnc_client *c, uint64_t size) {
    if (c->zrle_scratch_size < size) {
        c->zrle_scratch.reset();
        c->zrle_scratch_size = 0;
        c->zrle_scratch.reset(static_cast<uint8_t *>(std::malloc(size)));
        if (!c->zrle_scratch) return nullptr;
        c->zrle_scratch_size = size;
    }
    return c->zrle_scratch.get();
}

// Gives back a buffer too large to keep.
void trim_scratch(vnc_client *c) {
    if (c->zrle_scratch_size > MAX_KEPT_SCRATCH) {
        c->zrle_scratch.reset();
        c->zrle_scratch_size = 0;
    }
}

// Trims the scratch whichever way the rectangle ends.
struct scratch_trim {
    vnc_client *c;
    ~scratch_trim() { trim_scratch(c); }
};

// The inflated data of one rectangle with a read position that never passes what inflate made.
struct tile_data {
    const uint8_t *data;
    uint64_t pos;
    uint64_t produced;
    int three_byte;

    bool byte(uint8_t *out) {
        if (pos >= produced) return false;
        *out = data[pos++];
        return true;
    }
    bool pixel(uint32_t *out) {
        return zrle_read_pixel24(data, &pos, produced, out, three_byte) == 0;
    }
    bool run_length(uint64_t *out) {
        uint64_t length = 1;
        uint8_t b;
        do {
            if (!byte(&b)) return false;
            length += b;
        } while (b == 255);
        *out = length;
        return true;
    }
};

struct tile_target {
    uint32_t *origin;  // framebuffer pixel at the tile's top-left corner
    int pitch;         // framebuffer width in pixels
    int tw;
    int th;

    uint32_t *row(int r) const { return origin + static_cast<size_t>(r) * pitch; }
};

inline uint32_t palette_pixel(const uint32_t *palette, int n, unsigned index) {
    index &= 0x7F;
    return static_cast<int>(index) < n ? palette[index] : 0;
}

int bits_for_palette(int n) {
    if (n == 2) return 1;
    if (n <= 4) return 2;
    if (n <= 16) return 4;
    return 8;
}

// A 3-byte compact pixel: blue, green, red.
inline uint32_t cpixel24(const uint8_t *p) {
    return 0xFF000000u | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
           p[0];
}

#if defined(__x86_64__)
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

#endif

// The first `rows` rows of a raw tile of 3-byte compact pixels, all of whose bytes are there
// (the tile data end at `end`).
void convert_rows(const uint8_t *p, [[maybe_unused]] const uint8_t *end, const tile_target &t,
                  int rows) {
    if (rows == 0) return;
    int col = 0;
#if defined(__x86_64__)
    if (cpu_has(CPU_SSSE3)) {
        col = cpu_has(CPU_AVX2) ? convert_rows_avx2(p, end, t.origin, t.pitch, t.tw, rows)
                                : convert_rows_ssse3(p, end, t.origin, t.pitch, t.tw, rows);
        // Only the last row's tail is left.
        uint32_t *row = t.row(rows - 1);
        const uint8_t *q = p + (static_cast<size_t>(rows - 1) * t.tw + col) * 3;
        for (; col < t.tw; ++col, q += 3) row[col] = cpixel24(q);
        return;
    }
#endif
    for (int r = 0; r < rows; ++r) {
        uint32_t *row = t.row(r);
        for (col = 0; col < t.tw; ++col, p += 3) row[col] = cpixel24(p);
    }
}

bool decode_raw_tile(tile_data &d, const tile_target &t) {
    int r = 0;
    if (d.three_byte) {
        const uint64_t row_size = static_cast<uint64_t>(t.tw) * 3;
        const uint64_t whole = (d.produced - d.pos) / row_size;
        r = whole < static_cast<uint64_t>(t.th) ? static_cast<int>(whole) : t.th;
        convert_rows(d.data + d.pos, d.data + d.produced, t, r);
        d.pos += row_size * r;
    }
    // 4-byte CPIXELs, or data that end inside this row: pixel by pixel up to the end.
    for (; r < t.th; ++r) {
        uint32_t *row = t.row(r);
        for (int col = 0; col < t.tw; ++col)
            if (!d.pixel(row + col)) return false;
    }
    return true;
}

// One row of packed indices whose bytes are all there, from pixel col on (col * bits a whole
// number of bytes); palette has 1 << bits entries, those at or above the palette size already 0.
void unpack_row(const uint8_t *p, uint32_t *row, int col, int tw, int bits,
                const uint32_t *palette) {
    p += col * bits / 8;
    switch (bits) {
        case 1:
            for (; col + 8 <= tw; col += 8, ++p)
                for (int k = 0; k < 8; ++k) row[col + k] = palette[(*p >> (7 - k)) & 1];
            break;
        case 2:
            for (; col + 4 <= tw; col += 4, ++p)
                for (int k = 0; k < 4; ++k) row[col + k] = palette[(*p >> (6 - 2 * k)) & 3];
            break;
        case 4:
            for (; col + 2 <= tw; col += 2, ++p) {
                row[col] = palette[*p >> 4];
                row[col + 1] = palette[*p & 15];
            }
            break;
        default:
            for (; col < tw; ++col, ++p) row[col] = palette[*p & 0x7F];
            break;
    }
    // The last, partly used byte of the row: its top bits, in order.
    for (int held = 8; col < tw; ++col) {
        held -= bits;
        row[col] = palette[(*p >> held) & ((1u << bits) - 1) & 0x7F];
    }
}

// The first `rows` rows of a packed tile, all of whose bytes are there.
void unpack_rows(const uint8_t *p, uint64_t row_size, const tile_target &t, int rows, int bits,
                 const uint32_t *palette) {
    int done = 0;
#if defined(__x86_64__)
    if (bits <= 4 && t.tw >= 16 && cpu_has(CPU_SSSE3)) {
        uint32_t table[16];
        for (int k = 0; k < 16; ++k) table[k] = palette[key_palette_index(bits, k)];
        key_planes planes;
        make_planes_ssse3(table, &planes);
        const bool wide = cpu_has(CPU_AVX2);
        auto run = [&](auto kernel) {
            done = kernel(p, row_size, t.origin, t.pitch, t.tw, rows, planes);
        };
        if (bits == 1) run(wide ? unpack_rows_avx2<1> : unpack_rows_ssse3<1>);
        if (bits == 2) run(wide ? unpack_rows_avx2<2> : unpack_rows_ssse3<2>);
        if (bits == 4) run(wide ? unpack_rows_avx2<4> : unpack_rows_ssse3<4>);
        if (done == t.tw) return;
    }
#endif
    for (int r = 0; r < rows; ++r, p += row_size)
        unpack_row(p, t.row(r), done, t.tw, bits, palette);
}

bool decode_packed_tile(tile_data &d, const tile_target &t, uint32_t *palette, int n) {
    const int bits = bits_for_palette(n);
    const unsigned mask = (1u << bits) - 1;
    // Indices at or above the palette size stand for 0: fill the table up to the largest index
    // that the index width can carry, so no test per pixel.
    const int entries = bits == 8 ? 128 : 1 << bits;
    for (int i = n; i < entries; ++i) palette[i] = 0;
    const uint64_t row_size = (static_cast<uint64_t>(t.tw) * bits + 7) / 8;
    // Every row whose bytes are all there in one go; the row the data end in, pixel by pixel.
    const uint64_t whole = (d.produced - d.pos) / row_size;
    const int rows = whole < static_cast<uint64_t>(t.th) ? static_cast<int>(whole) : t.th;
    unpack_rows(d.data + d.pos, row_size, t, rows, bits, palette);
    d.pos += row_size * rows;
    if (rows == t.th) return true;
    uint32_t *row = t.row(rows);
    int held = 0;  // every row starts on a fresh byte
    uint8_t byte = 0;
    for (int col = 0; col < t.tw; ++col) {
        if (held == 0) {
            if (!d.byte(&byte)) return false;
            held = 8;
        }
        held -= bits;
        row[col] = palette[(byte >> held) & mask & 0x7F];
    }
    // The data end inside this row, so it was the last one there.
    return false;
}

// Runs in raster order over the tile; a run longer than what is left ends at the tile's end.
bool decode_rle_tile(tile_data &d, const tile_target &t, const uint32_t *palette, int n) {
    const uint64_t total = static_cast<uint64_t>(t.tw) * t.th;
    uint64_t i = 0;
    while (i < total) {
        uint32_t value;
        uint64_t length = 1;
        if (n == 0) {
            if (!d.pixel(&value) || !d.run_length(&length)) return false;
        } else {
            uint8_t index;
            if (!d.byte(&index)) return false;
            value = palette_pixel(palette, n, index);
            if ((index & 0x80) && !d.run_length(&length)) return false;
        }
        uint64_t end = total - i < length ? total : i + length;
        while (i < end) {
            int r = static_cast<int>(i / t.tw), col = static_cast<int>(i % t.tw);
            int span = static_cast<int>(end - i < static_cast<uint64_t>(t.tw - col) ? end - i
                                                                                    : t.tw - col);
            fill_span(t.row(r) + col, span, value);
            i += span;
        }
    }
    return true;
}

bool decode_tile(tile_data &d, const tile_target &t) {
    uint8_t sub;
    if (!d.byte(&sub)) return false;
    const bool rle = sub & 0x80;
    const int n = sub & 0x7F;
    uint32_t palette[128];
    for (int i = 0; i < n; ++i)
        if (!d.pixel(&palette[i])) return false;
    if (rle) return decode_rle_tile(d, t, palette, n);
    if (n == 0) return decode_raw_tile(d, t);
    if (n == 1) {
        fill_block(t.origin, t.pitch, t.tw, t.th, palette[0]);
        return true;
    }
    return decode_packed_tile(d, t, palette, n);
}

}  // namespace

int zrle_read_pixel24(const uint8_t *data, uint64_t *pos, uint64_t produced, uint32_t *out,
                      int three_byte) {
    const uint64_t size = three_byte ? 3 : 4;
    if (*pos + size > produced) return -1;
    const uint8_t *p = data + *pos;
    if (three_byte)
        *out = 0xFF000000u | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
               p[0];
    else
        std::memcpy(out, p, 4);
    *pos += size;
    return 0;
}

int zrle_decode_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    uint32_t length;
    if (in_u32(&c->in, &length, VNC_READ_TIMEOUT_MS) != 0) return -1;
    if (length - 1 > MAX_ZLIB_LENGTH - 1) return -1;
    // A payload already held in the input buffer is inflated from there; a longer one is read
    // into a buffer of its own.
    malloc_buffer compressed;
    const uint8_t *zdata = in_take_held(&c->in, length);
    if (zdata == nullptr) {
        compressed.reset(static_cast<uint8_t *>(std::malloc(length)));
        if (!compressed || in_read(&c->in, compressed.get(), length, VNC_READ_TIMEOUT_MS) != 0)
            return -1;
        zdata = compressed.get();
    }
    const uint64_t pixels = static_cast<uint64_t>(w) * h;
    if (pixels > MAX_INFLATE_PIXELS) return -1;
    const uint64_t out_size = pixels * 4 + INFLATE_SLACK;
    uint8_t *inflated = inflate_scratch(c, out_size);
    if (inflated == nullptr) return -1;
    scratch_trim trim{c};

    z_stream &zs = c->zstream;
    zs.next_in = const_cast<uint8_t *>(zdata);
    zs.avail_in = length;
    zs.next_out = inflated;
    zs.avail_out = static_cast<uInt>(out_size);
    // The stream is flushed, never finished, so its check value is never compared: skip the
    // checksum over every inflated byte (on a stream that was never set up this fails and changes
    // nothing, and the inflate below fails as before).
    inflateValidate(&zs, 0);
    int r = inflate(&zs, Z_SYNC_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) return -1;
    tile_data d{inflated, 0, out_size - zs.avail_out,
                c->red_max <= 255 && c->green_max <= 255 && c->blue_max <= 255};
    compressed.reset();

    for (int ty = 0; ty < h; ty += TILE) {
        const int th = h - ty < TILE ? h - ty : TILE;
        for (int tx = 0; tx < w; tx += TILE) {
            tile_target t{c->framebuffer + static_cast<size_t>(y + ty) * c->width + (x + tx),
                          c->width, w - tx < TILE ? w - tx : TILE, th};
            if (!decode_tile(d, t)) return -1;
        }
    }
    return 0;
}
