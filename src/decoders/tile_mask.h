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

// Lanes of rows r >= s (entry s), and of rows r < e (entry e): all ones, rows 0-7 then 8-15.
// Columns: entry (x << 4) | (w - 1) holds, in every lane, the bits of columns x .. x + w - 1
// inside the tile.
struct tile_mask_tables {
    alignas(16) uint16_t from[TILE_MASK_SIZE][TILE_MASK_SIZE];
    alignas(16) uint16_t below[2 * TILE_MASK_SIZE][TILE_MASK_SIZE];
    alignas(16) uint16_t columns[256][8];
};

constexpr tile_mask_tables make_tile_mask_tables() {
    tile_mask_tables t{};
    for (int r = 0; r < TILE_MASK_SIZE; ++r) {
        for (int s = 0; s < TILE_MASK_SIZE; ++s) t.from[s][r] = r >= s ? 0xFFFF : 0;
        for (int e = 0; e < 2 * TILE_MASK_SIZE; ++e) t.below[e][r] = r < e ? 0xFFFF : 0;
    }
    for (int i = 0; i < 256; ++i)
        for (int lane = 0; lane < 8; ++lane)
            t.columns[i][lane] =
                static_cast<uint16_t>(((0xFFFFu >> (TILE_MASK_SIZE - 1 - (i & 15))) << (i >> 4)));
    return t;
}

inline constexpr tile_mask_tables TILE_MASK_TABLES = make_tile_mask_tables();

// Adds the subrectangle of a Hextile subrectangle's two bytes: position xy (x high nibble, y
// low) and size wh (width - 1 high, height - 1 low). What lies past the tile's 16 columns or rows
// is clipped off.
inline void tile_mask_add(tile_mask *m, uint8_t xy, uint8_t wh) {
    const int sy = xy & 15, end = sy + (wh & 15) + 1;
    const auto &t = TILE_MASK_TABLES;
    const __m128i columns =
        _mm_load_si128(reinterpret_cast<const __m128i *>(t.columns[(xy & 0xF0) | (wh >> 4)]));
    const auto *from = reinterpret_cast<const __m128i *>(t.from[sy]);
    const auto *below = reinterpret_cast<const __m128i *>(t.below[end]);
    const __m128i lo = _mm_and_si128(_mm_load_si128(from), _mm_load_si128(below));
    const __m128i hi = _mm_and_si128(_mm_load_si128(from + 1), _mm_load_si128(below + 1));
    m->half[0] = _mm_or_si128(m->half[0], _mm_and_si128(lo, columns));
    m->half[1] = _mm_or_si128(m->half[1], _mm_and_si128(hi, columns));
}

inline void tile_mask_store(const tile_mask &m, tile_mask_rows *out) {
    _mm_store_si128(reinterpret_cast<__m128i *>(out->row), m.half[0]);
    _mm_store_si128(reinterpret_cast<__m128i *>(out->row + 8), m.half[1]);
}

#else

struct tile_mask {
    tile_mask_rows rows{};
};

inline void tile_mask_add(tile_mask *m, uint8_t xy, uint8_t wh) {
    const int sx = xy >> 4, sy = xy & 15, sw = (wh >> 4) + 1, sh = (wh & 15) + 1;
    const unsigned columns = ((0xFFFFu >> (TILE_MASK_SIZE - sw)) << sx) & 0xFFFFu;
    const int end = sy + sh < TILE_MASK_SIZE ? sy + sh : TILE_MASK_SIZE;
    for (int r = sy; r < end; ++r) m->rows.row[r] = static_cast<uint16_t>(m->rows.row[r] | columns);
}

inline void tile_mask_store(const tile_mask &m, tile_mask_rows *out) {
    *out = m.rows;
}

#endif

#endif
