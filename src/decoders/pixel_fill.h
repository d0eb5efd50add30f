// Fills of framebuffer blocks for the decoders' solid areas: RRE and Hextile rectangles and
// subrectangles, ZRLE solid tiles and runs. Most such blocks are a few pixels wide, so the
// width is dispatched once per block and each row is written with a few unconditional
// (possibly overlapping) stores instead of a loop that ends at an unpredictable count.
#ifndef VNCDRIVE_PIXEL_FILL_H
#define VNCDRIVE_PIXEL_FILL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

struct pixel_quad {
    uint32_t v[4];
};

inline pixel_quad quad_of(uint32_t value) {
    return {{value, value, value, value}};
}

inline void store_quad(uint32_t *dst, const pixel_quad &q) {
    std::memcpy(dst, q.v, sizeof q.v);
}

// Rows at least this wide go to the C library's fill, which uses the widest stores the CPU has
// and unrolls them; below it the call and its own dispatch cost more than the quads.
constexpr size_t LIBRARY_FILL_MIN = 32;
static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wmemset fills 32-bit pixels");

// w pixels from row, w >= 4: whole quads, then one quad that ends at the last pixel.
inline void fill_span_wide(uint32_t *row, size_t w, const pixel_quad &q) {
    if (w >= LIBRARY_FILL_MIN) {
        std::wmemset(reinterpret_cast<wchar_t *>(row), static_cast<wchar_t>(q.v[0]), w);
        return;
    }
    size_t i = 0;
    for (; i + 4 <= w; i += 4) store_quad(row + i, q);
    if (i < w) store_quad(row + w - 4, q);
}

// w pixels from row, any w.
inline void fill_span(uint32_t *row, size_t w, uint32_t value) {
    if (w >= 4) {
        fill_span_wide(row, w, quad_of(value));
    } else if (w > 0) {  // 1 to 3 pixels: three stores cover them all
        row[0] = value;
        row[w - 1] = value;
        row[w >> 1] = value;
    }
}

// A w x h block whose top-left pixel is dst, rows pitch pixels apart.
inline void fill_block(uint32_t *dst, size_t pitch, size_t w, size_t h, uint32_t value) {
    if (w == 0 || h == 0) return;
    if (w >= 4) {
        const pixel_quad q = quad_of(value);
        if (w == 16) {  // whole Hextile tiles: four stores a row, no loop within the row
            for (size_t r = 0; r < h; ++r, dst += pitch) {
                store_quad(dst, q);
                store_quad(dst + 4, q);
                store_quad(dst + 8, q);
                store_quad(dst + 12, q);
            }
            return;
        }
        for (size_t r = 0; r < h; ++r, dst += pitch) fill_span_wide(dst, w, q);
    } else {
        const size_t last = w - 1, mid = w >> 1;
        if (h <= 2) {  // the commonest subrectangles: rows 0 and h - 1, without a loop
            uint32_t *bottom = dst + (h - 1) * pitch;
            dst[0] = dst[last] = dst[mid] = value;
            bottom[0] = bottom[last] = bottom[mid] = value;
            return;
        }
        for (size_t r = 0; r < h; ++r, dst += pitch) {
            dst[0] = value;
            dst[last] = value;
            dst[mid] = value;
        }
    }
}

#endif
