// CopyRect, RRE and Hextile rectangles, and the DesktopSize pseudo-encoding.
#include <cstdlib>
#include <cstring>

#include "decoders/pixel_fill.h"
#include "decoders/tile_mask.h"
#include "client/client.h"

namespace {

inline uint32_t *pixel_at(vnc_client *c, int px, int py) {
    return c->framebuffer + static_cast<size_t>(py) * c->width + px;
}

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

// The framebuffer as the decoders walk it. Held in locals so that pixel stores, which may alias
// any 32-bit field of the handle, do not force the handle's fields to be reloaded after each.
struct fb_view {
    uint32_t *pixels;
    size_t pitch;  // pixels from one row to the next
    int width;
    int height;

    uint32_t *at(int px, int py) const { return pixels + static_cast<size_t>(py) * pitch + px; }
};

fb_view view_of(vnc_client *c) {
    return {c->framebuffer, static_cast<size_t>(c->width), c->width, c->height};
}

// Walks count fields of size bytes each: runs of them straight from the stream's buffer, and
// one at a time through a small copy when a field straddles a refill. Each field is applied as
// soon as its bytes are in, so a failed read leaves exactly the earlier fields applied.
template <typename Apply>
int for_each_field(vnc_in_stream *in, uint64_t count, size_t size, Apply apply) {
    while (count > 0) {
        uint64_t run = in_held(in) / size;
        if (run == 0) {
            uint8_t one[16];
            if (in_read(in, one, size, VNC_READ_TIMEOUT_MS) != 0) return -1;
            apply(one);
            --count;
            continue;
        }
        if (run > count) run = count;
        const uint8_t *p = in_take_held(in, run * size);
        for (uint64_t i = 0; i < run; ++i, p += size) apply(p);
        count -= run;
    }
    return 0;
}

inline uint32_t pixel_value(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);  // stored as sent
    return v;
}

// A tile's subrectangles, each in its own colour or all in the foreground: one loop for each, so
// the field size is a constant and no subrectangle tests which kind it is.
template <bool Coloured>
int hextile_subrects(vnc_in_stream *in, const fb_view &fb, uint32_t *tile, int tw, int th,
                     uint8_t count, uint32_t foreground) {
    const size_t pitch = fb.pitch;
    return for_each_field(in, count, Coloured ? 6 : 2, [&](const uint8_t *p) {
        uint32_t colour = foreground;
        if constexpr (Coloured) {
            colour = pixel_value(p);
            p += 4;
        }
        int sx = p[0] >> 4, sy = p[0] & 15;
        int sw = (p[1] >> 4) + 1, sh = (p[1] & 15) + 1;
        // Clipped to its own tile.
        if (sx + sw > tw) sw = tw - sx;
        if (sy + sh > th) sh = th - sy;
        if (sw > 0 && sh > 0)
            fill_block(tile + static_cast<size_t>(sy) * pitch + sx, pitch, sw, sh, colour);
    });
}

// A full-width tile of background and foreground subrectangles, gathered into a mask and written
// once. A failed read still leaves the background and the subrectangles read before it painted.
int hextile_two_colour_tile(vnc_in_stream *in, uint32_t *tile, size_t pitch, int th, uint8_t sub,
                            hextile_colours *colours) {
    tile_mask mask;
    uint8_t count = 0;
    int result = -1;
    if ((!(sub & HEXTILE_FOREGROUND) ||
         in_read(in, &colours->foreground, 4, VNC_READ_TIMEOUT_MS) == 0) &&
        in_u8(in, &count, VNC_READ_TIMEOUT_MS) == 0)
        result = for_each_field(in, count, 2,
                                [&](const uint8_t *p) { tile_mask_add(&mask, p[0], p[1]); });
    tile_mask_rows rows;
    tile_mask_store(mask, &rows);
    tile_mask_paint(tile, pitch, th, rows, colours->background, colours->foreground);
    return result;
}

int hextile_tile(vnc_client *c, const fb_view &fb, int tx, int ty, int tw, int th,
                 hextile_colours *colours) {
    vnc_in_stream *in = &c->in;
    uint32_t *tile = fb.at(tx, ty);
    uint8_t sub;
    if (in_u8(in, &sub, VNC_READ_TIMEOUT_MS) != 0) return -1;
    if (sub & HEXTILE_RAW)
        return in_read_rows(in, reinterpret_cast<uint8_t *>(tile), static_cast<size_t>(tw) * 4,
                            fb.pitch * 4, static_cast<uint32_t>(th), VNC_READ_TIMEOUT_MS);
    if ((sub & HEXTILE_BACKGROUND) &&
        in_read(in, &colours->background, 4, VNC_READ_TIMEOUT_MS) != 0)
        return -1;
    if (tw == TILE_MASK_SIZE && (sub & HEXTILE_ANY_SUBRECTS) && !(sub & HEXTILE_SUBRECTS_COLOURED))
        return hextile_two_colour_tile(in, tile, fb.pitch, th, sub, colours);
    fill_block(tile, fb.pitch, tw, th, colours->background);
    if ((sub & HEXTILE_FOREGROUND) &&
        in_read(in, &colours->foreground, 4, VNC_READ_TIMEOUT_MS) != 0)
        return -1;
    if (!(sub & HEXTILE_ANY_SUBRECTS)) return 0;
    uint8_t count;
    if (in_u8(in, &count, VNC_READ_TIMEOUT_MS) != 0) return -1;
    if (sub & HEXTILE_SUBRECTS_COLOURED)
        return hextile_subrects<true>(in, fb, tile, tw, th, count, colours->foreground);
    return hextile_subrects<false>(in, fb, tile, tw, th, count, colours->foreground);
}

}  // namespace

int copyrect_decode_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    uint8_t src[4];
    if (in_read(&c->in, src, 4, VNC_READ_TIMEOUT_MS) != 0) return -1;
    int sx = rfb::be16(src), sy = rfb::be16(src + 2);
    if (sx + w > c->width || sy + h > c->height || x + w > c->width || y + h > c->height) return -1;
    if (h == 0) return 0;
    size_t bytes = static_cast<size_t>(w) * 4;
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
    uint32_t count = rfb::be32(head);
    if (count > static_cast<uint64_t>(w) * h) {
        decoder_error(c, "RRE subrect count too large");
        return -1;
    }
    if (w == 0 || h == 0) return 0;  // no area: the count is 0, nothing follows
    const fb_view fb = view_of(c);
    fill_block(fb.at(x, y), fb.pitch, w, h, pixel_value(head + 4));
    return for_each_field(&c->in, count, 12, [&](const uint8_t *sub) {
        // Clipped against the framebuffer, not the enclosing rectangle.
        int px = x + rfb::be16(sub + 4), py = y + rfb::be16(sub + 6);
        int pw = rfb::be16(sub + 8), ph = rfb::be16(sub + 10);
        if (px + pw > fb.width) pw = fb.width - px;
        if (py + ph > fb.height) ph = fb.height - py;
        if (pw > 0 && ph > 0) fill_block(fb.at(px, py), fb.pitch, pw, ph, pixel_value(sub));
    });
}

int hextile_decode_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    const fb_view fb = view_of(c);
    hextile_colours colours;
    for (int ty = 0; ty < h; ty += 16) {
        int th = h - ty < 16 ? h - ty : 16;
        for (int tx = 0; tx < w; tx += 16) {
            int tw = w - tx < 16 ? w - tx : 16;
            if (hextile_tile(c, fb, x + tx, y + ty, tw, th, &colours) != 0) return -1;
        }
    }
    return 0;
}

int desktop_size_apply(vnc_client *c, uint16_t w, uint16_t h) {
    std::lock_guard<std::mutex> guard(c->fb_lock);
    std::free(c->framebuffer);
    c->framebuffer = nullptr;
    c->dirty_valid = 0;
    size_t pixels = static_cast<size_t>(w) * h;
    if (pixels > 0) {
        c->framebuffer = framebuffer_allocate(pixels);
        if (c->framebuffer == nullptr) {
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
