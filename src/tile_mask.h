// Two-colour 16-pixel-wide tiles (Hextile tiles whose subrectangles all take the foreground):
// the subrectangles are gathered into a bitmask of the tile, one bit a pixel, and the tile is then
// written once, background and foreground together. Painting a subrectangle straight into the
// framebuffer costs a branch on its shape for each one, and real tiles hold a dozen of them, mostly
// one to four pixels in any direction. The order of the subrectangles does not matter: they are
// all of one colour.
#ifndef VNCDRIVE_TILE_MASK_H
#define VNCDRIVE_TILE_MASK_H

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

constexpr int TILE_MASK_SIZE = 16;

// Row r of the tile as bits: bit c is column c.
struct tile_mask_rows {
    alignas(32) uint16_t row[TILE_MASK_SIZE];
};

// Writes the first rows rows of a 16-pixel-wide tile at dst (rows pitch pixels apart): foreground
// where the mask has a bit, background elsewhere. Picks the widest stores the CPU has.
void tile_mask_paint(uint32_t *dst, size_t pitch, int rows, const tile_mask_rows &m,
                     uint32_t background, uint32_t foreground)
    __attribute__((visibility("hidden")));

#if defined(__SSE2__)

// Lane r % 8 of half[r / 8] is row r.
struct tile_mask {
    __m128i half[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
};

// Lanes of rows r >= s (entry s), and of rows r < e (entry e): all ones.
struct tile_row_ranges {
    alignas(16) uint16_t from[TILE_MASK_SIZE][TILE_MASK_SIZE];
    alignas(16) uint16_t below[2 * TILE_MASK_SIZE][TILE_MASK_SIZE];
};

constexpr tile_row_ranges make_tile_row_ranges() {
    tile_row_ranges t{};
    for (int s = 0; s < TILE_MASK_SIZE; ++s)
        for (int r = 0; r < TILE_MASK_SIZE; ++r) t.from[s][r] = r >= s ? 0xFFFF : 0;
    for (int e = 0; e < 2 * TILE_MASK_SIZE; ++e)
        for (int r = 0; r < TILE_MASK_SIZE; ++r) t.below[e][r] = r < e ? 0xFFFF : 0;
    return t;
}

inline constexpr tile_row_ranges TILE_ROW_RANGES = make_tile_row_ranges();

// Adds the subrectangle at (sx, sy), sw x sh pixels (1 to 16 each); what lies past the tile's
// 16 columns or rows is clipped off.
inline void tile_mask_add(tile_mask *m, int sx, int sy, int sw, int sh) {
    const int columns = ((0xFFFF >> (TILE_MASK_SIZE - sw)) << sx) & 0xFFFF;
    const __m128i bits = _mm_set1_epi16(static_cast<short>(columns));
    const auto *from = reinterpret_cast<const __m128i *>(TILE_ROW_RANGES.from[sy]);
    const auto *below = reinterpret_cast<const __m128i *>(TILE_ROW_RANGES.below[sy + sh]);
    const __m128i lo = _mm_and_si128(_mm_load_si128(from), _mm_load_si128(below));
    const __m128i hi = _mm_and_si128(_mm_load_si128(from + 1), _mm_load_si128(below + 1));
    m->half[0] = _mm_or_si128(m->half[0], _mm_and_si128(lo, bits));
    m->half[1] = _mm_or_si128(m->half[1], _mm_and_si128(hi, bits));
}

inline void tile_mask_store(const tile_mask &m, tile_mask_rows *out) {
    _mm_store_si128(reinterpret_cast<__m128i *>(out->row), m.half[0]);
    _mm_store_si128(reinterpret_cast<__m128i *>(out->row + 8), m.half[1]);
}

#else

struct tile_mask {
    tile_mask_rows rows{};
};

inline void tile_mask_add(tile_mask *m, int sx, int sy, int sw, int sh) {
    const unsigned columns = ((0xFFFFu >> (TILE_MASK_SIZE - sw)) << sx) & 0xFFFFu;
    const int end = sy + sh < TILE_MASK_SIZE ? sy + sh : TILE_MASK_SIZE;
    for (int r = sy; r < end; ++r) m->rows.row[r] = static_cast<uint16_t>(m->rows.row[r] | columns);
}

inline void tile_mask_store(const tile_mask &m, tile_mask_rows *out) {
    *out = m.rows;
}

#endif

#endif
