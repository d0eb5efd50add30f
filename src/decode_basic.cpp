// CopyRect, RRE and Hextile rectangles, and the DesktopSize pseudo-encoding.
#include <cstdlib>
#include <cstring>

#include "vnc_internal.h"

namespace {

// Reads CopyRect, RRE and Hextile payloads from the connection and draws them straight into the
// framebuffer, and replaces that framebuffer when the desktop size changes. Drawing goes through
// unchecked pixel addresses, so the RRE and Hextile rectangles must already lie inside the
// framebuffer. A decoder returns -1 on a failed read and leaves what it has drawn. The decoders
// take no lock, while the resize takes fb_lock itself and must be called without it.
inline uint32_t *pixel_at(vnc_client *c, int px, int py) {
    return c->framebuffer + static_cast<size_t>(py) * c->width + px;
}

// A pixel value as sent: four bytes stored unchanged.
inline int read_pixel(vnc_client *c, uint32_t *out) {
    return in_read(&c->in, out, 4, VNC_READ_TIMEOUT_MS);
}

void fill_rect(vnc_client *c, int x, int y, int w, int h, uint32_t value) {
    for (int r = 0; r < h; ++r) fill_row(pixel_at(c, x, y + r), w, value);
}

// Bits of the byte that opens each tile. They can be combined, but the raw bit is tested first and
// makes the others count for nothing.
constexpr uint8_t HEXTILE_RAW = 1;
constexpr uint8_t HEXTILE_BACKGROUND = 2;
constexpr uint8_t HEXTILE_FOREGROUND = 4;
constexpr uint8_t HEXTILE_ANY_SUBRECTS = 8;
constexpr uint8_t HEXTILE_SUBRECTS_COLOURED = 16;

// Colours carried from tile to tile within one Hextile rectangle.
struct hextile_colours {
    uint32_t background = 0;
    uint32_t foreground = 0;
};

// The reads must follow the order on the wire: background, foreground, subrectangle count, then
// each subrectangle. A tile byte of 10 (2 + 8) brings a new background and a count, and its
// subrectangles use the foreground carried over.
int hextile_tile(vnc_client *c, int tx, int ty, int tw, int th, hextile_colours *colours) {
    uint8_t sub;
    if (in_u8(&c->in, &sub, VNC_READ_TIMEOUT_MS) != 0) return -1;
    if (sub & HEXTILE_RAW) {
        for (int r = 0; r < th; ++r)
            if (in_read(&c->in, pixel_at(c, tx, ty + r), static_cast<uint64_t>(tw) * 4,
                        VNC_READ_TIMEOUT_MS) != 0)
                return -1;
        return 0;
    }
    if ((sub & HEXTILE_BACKGROUND) && read_pixel(c, &colours->background) != 0) return -1;
    // Every tile that is not raw is filled, with the carried background if it sent none, before
    // the subrectangles are painted over it.
    fill_rect(c, tx, ty, tw, th, colours->background);
    if ((sub & HEXTILE_FOREGROUND) && read_pixel(c, &colours->foreground) != 0) return -1;
    if (!(sub & HEXTILE_ANY_SUBRECTS)) return 0;
    uint8_t count;
    if (in_u8(&c->in, &count, VNC_READ_TIMEOUT_MS) != 0) return -1;
    for (int i = 0; i < count; ++i) {
        // A local copy, so that a subrectangle's own colour does not change the foreground carried
        // to later tiles.
        uint32_t colour = colours->foreground;
        if ((sub & HEXTILE_SUBRECTS_COLOURED) && read_pixel(c, &colour) != 0) return -1;
        uint8_t geometry[2];
        if (in_read(&c->in, geometry, 2, VNC_READ_TIMEOUT_MS) != 0) return -1;
        // Two values share each byte, and sizes are sent less one: bytes 0x21 and 0x43 give x 2, y
        // 1, width 5 and height 4.
        int sx = geometry[0] >> 4, sy = geometry[0] & 15;
        int sw = (geometry[1] >> 4) + 1, sh = (geometry[1] & 15) + 1;
        // Clipped to its own tile.
        if (sx + sw > tw) sw = tw - sx;
        if (sy + sh > th) sh = th - sy;
        // A start outside a narrow tile leaves nothing to draw: x 12 in a tile 10 wide clips the
        // width to -2.
        if (sw > 0 && sh > 0) fill_rect(c, tx + sx, ty + sy, sw, sh, colour);
    }
    return 0;
}

}  // namespace

int copyrect_decode_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    uint8_t src[4];
    if (in_read(&c->in, src, 4, VNC_READ_TIMEOUT_MS) != 0) return -1;
    int sx = be16(src), sy = be16(src + 2);
    // Source and destination must both fit whole. The sums are ints, so two 16-bit values cannot
    // wrap.
    if (sx + w > c->width || sy + h > c->height || x + w > c->width || y + h > c->height) return -1;
    if (h == 0) return 0;
    size_t bytes = static_cast<size_t>(w) * 4;
    // Rows are copied in the order that reads each source row before it is overwritten; memmove
    // handles overlap within a row. Moving 5 rows from y 10 to y 12 goes bottom up, so row 14
    // reaches 16 before row 12 lands on 14.
    if (y < sy) {
        for (int r = 0; r < h; ++r)
            std::memmove(pixel_at(c, x, y + r), pixel_at(c, sx, sy + r), bytes);
    } else {
        for (int r = h - 1; r >= 0; --r)
            std::memmove(pixel_at(c, x, y + r), pixel_at(c, sx, sy + r), bytes);
    }
    return 0;
}

int rre_decode_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    uint8_t head[8];
    if (in_read(&c->in, head, 8, VNC_READ_TIMEOUT_MS) != 0) return -1;
    uint32_t count = be32(head);
    // Allows at most one subrectangle per pixel, 100 for a 10 x 10 rectangle, which bounds the
    // loop below.
    if (count > static_cast<uint64_t>(w) * h) {
        set_error(c, "RRE subrect count too large");
        return -1;
    }
    uint32_t background;
    std::memcpy(&background, head + 4, 4);
    fill_rect(c, x, y, w, h, background);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t sub[12];
        if (in_read(&c->in, sub, 12, VNC_READ_TIMEOUT_MS) != 0) return -1;
        uint32_t colour;
        std::memcpy(&colour, sub, 4);
        // Clipped against the framebuffer, not the enclosing rectangle.
        int px = x + be16(sub + 4), py = y + be16(sub + 6);
        int pw = be16(sub + 8), ph = be16(sub + 10);
        // At width 800, a subrectangle at x 790 and 20 wide is cut to 10; one starting at 800 or
        // beyond ends up with no width and is skipped.
        if (px + pw > c->width) pw = c->width - px;
        if (py + ph > c->height) ph = c->height - py;
        if (pw > 0 && ph > 0) fill_rect(c, px, py, pw, ph, colour);
    }
    return 0;
}

int hextile_decode_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    // Declared outside both loops, so the colours also carry from the end of one row of tiles to
    // the start of the next.
    hextile_colours colours;
    for (int ty = 0; ty < h; ty += 16) {
        int th = h - ty < 16 ? h - ty : 16;
        for (int tx = 0; tx < w; tx += 16) {
            // The last tile takes what is left: a width of 40 gives tiles of 16, 16 and 8.
            int tw = w - tx < 16 ? w - tx : 16;
            if (hextile_tile(c, x + tx, y + ty, tw, th, &colours) != 0) return -1;
        }
    }
    return 0;
}

int desktop_size_apply(vnc_client *c, uint16_t w, uint16_t h) {
    std::lock_guard<std::mutex> guard(c->fb_lock);
    std::free(c->framebuffer);
    c->framebuffer = nullptr;
    // The old dirty region belongs to the old size, so it is dropped before the whole new screen
    // is marked.
    c->dirty_valid = 0;
    size_t pixels = static_cast<size_t>(w) * h;
    if (pixels > 0) {
        c->framebuffer = static_cast<uint32_t *>(std::calloc(pixels, sizeof(uint32_t)));
        if (c->framebuffer == nullptr) {
            // Without memory the size becomes 0 x 0, so no size is left describing a framebuffer
            // that is gone.
            c->width = c->height = c->stride = 0;
            return -1;
        }
    }
    // A zero area keeps the size as sent with no framebuffer: every drawn rectangle then fails.
    c->width = w;
    c->height = h;
    c->stride = w * 4;
    mark_dirty_region(c, 0, 0, w, h);
    return 0;
}
