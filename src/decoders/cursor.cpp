// Cursor: width * height pixels in the client's pixel format, then a mask of one bit a pixel.
// X Cursor: a primary and a secondary colour (RGB, 8 bits each), then two bitmaps of one bit a
// pixel: which colour (1 primary), and the mask. Bitmap rows are padded to whole bytes, the most
// significant bit leftmost; a zero width or height has no payload at all.
#include "decoders/cursor.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "rfb/protocol.h"

namespace {

constexpr uint32_t OPAQUE = 0xFF000000u;

bool bit(const uint8_t *bitmap, size_t row_bytes, int x, int y) {
    return (bitmap[static_cast<size_t>(y) * row_bytes + static_cast<size_t>(x) / 8] >>
            (7 - x % 8)) &
           1;
}

}  // namespace

int decode_cursor(vnc_in_stream *in, int32_t encoding, const rect_area &r, cursor_shape &out,
                  char *text, size_t size) {
    out = cursor_shape{};
    if (size > 0) text[0] = '\0';
    const int w = r.w, h = r.h;
    if (w == 0 || h == 0) return 0;
    if (w > MAX_CURSOR_SIDE || h > MAX_CURSOR_SIDE) {
        std::snprintf(text, size, "Cursor shape %dx%d from server exceeds %dx%d", w, h,
                      MAX_CURSOR_SIDE, MAX_CURSOR_SIDE);
        return -1;
    }
    if (r.x >= w || r.y >= h) {
        std::snprintf(text, size, "Cursor hotspot %u,%u from server lies outside its %dx%d shape",
                      r.x, r.y, w, h);
        return -1;
    }
    const size_t pixels = static_cast<size_t>(w) * h;
    const size_t row_bytes = (static_cast<size_t>(w) + 7) / 8;
    const size_t mask_bytes = row_bytes * h;
    const bool x_cursor = encoding == rfb::ENCODING_X_CURSOR;
    const size_t payload = x_cursor ? 6 + 2 * mask_bytes : pixels * 4 + mask_bytes;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[payload]);
    auto *shape = static_cast<uint32_t *>(std::malloc(pixels * sizeof(uint32_t)));
    if (!bytes || shape == nullptr) {
        std::free(shape);
        std::snprintf(text, size, "Out of memory for a %dx%d cursor shape", w, h);
        return -1;
    }
    if (in_read(in, bytes.get(), payload) != 0) {
        std::free(shape);
        return -1;
    }
    const uint8_t *mask = bytes.get() + payload - mask_bytes;
    if (x_cursor) {
        const uint8_t *c = bytes.get();
        const uint32_t primary = OPAQUE | (uint32_t{c[0]} << 16) | (uint32_t{c[1]} << 8) | c[2];
        const uint32_t secondary = OPAQUE | (uint32_t{c[3]} << 16) | (uint32_t{c[4]} << 8) | c[5];
        const uint8_t *source = c + 6;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                shape[static_cast<size_t>(y) * w + x] = !bit(mask, row_bytes, x, y)    ? 0
                                                        : bit(source, row_bytes, x, y) ? primary
                                                                                       : secondary;
    } else {
        // The client's pixel format: little-endian, red, green and blue at bits 16, 8 and 0.
        const uint8_t *p = bytes.get();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x, p += 4)
                shape[static_cast<size_t>(y) * w + x] =
                    bit(mask, row_bytes, x, y)
                        ? OPAQUE | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0]
                        : 0;
    }
    out.pixels = shape;
    out.width = w;
    out.height = h;
    out.hot_x = r.x;
    out.hot_y = r.y;
    return 0;
}
