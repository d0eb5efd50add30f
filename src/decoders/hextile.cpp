// Hextile rectangles: 16 x 16 tiles, each raw or a background with subrectangles.
#include "decoders/decoders.h"
#include "decoders/field_walk.h"
#include "decoders/tile_mask.h"

namespace {

constexpr uint8_t HEXTILE_RAW = 1;
constexpr uint8_t HEXTILE_BACKGROUND = 2;
constexpr uint8_t HEXTILE_FOREGROUND = 4;
constexpr uint8_t HEXTILE_ANY_SUBRECTS = 8;
constexpr uint8_t HEXTILE_SUBRECTS_COLOURED = 16;
constexpr int TILE = 16;

// Colours carried from tile to tile within one rectangle.
struct hextile_colours {
    uint32_t background = 0;
    uint32_t foreground = 0;
};

// A tile's subrectangles, each in its own colour or all in the foreground: one loop for each, so
// the field size is a constant and no subrectangle tests which kind it is.
template <bool Coloured>
int hextile_subrects(vnc_in_stream *in, size_t pitch, uint32_t *tile, int tw, int th, uint8_t count,
                     uint32_t foreground) {
    return for_each_field(in, count, Coloured ? 6 : 2, [&](const uint8_t *p) {
        uint32_t colour = foreground;
        if constexpr (Coloured) {
            colour = pixel_value(p);
            p += 4;
        }
        const int sx = p[0] >> 4, sy = p[0] & 15;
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
    if ((!(sub & HEXTILE_FOREGROUND) || in_read(in, &colours->foreground, 4) == 0) &&
        in_u8(in, &count) == 0)
        result = for_each_field(in, count, 2,
                                [&](const uint8_t *p) { tile_mask_add(&mask, p[0], p[1]); });
    tile_mask_rows rows;
    tile_mask_store(mask, &rows);
    tile_mask_paint(tile, pitch, th, rows, colours->background, colours->foreground);
    return result;
}

int hextile_tile(vnc_in_stream *in, const pixel_target &t, int tx, int ty, int tw, int th,
                 hextile_colours *colours) {
    uint32_t *tile = t.at(tx, ty);
    uint8_t sub;
    if (in_u8(in, &sub) != 0) return -1;
    if (sub & HEXTILE_RAW) return t.image(in, tx, ty, tw, th);
    if ((sub & HEXTILE_BACKGROUND) && in_read(in, &colours->background, 4) != 0) return -1;
    if (tw == TILE_MASK_SIZE && (sub & HEXTILE_ANY_SUBRECTS) && !(sub & HEXTILE_SUBRECTS_COLOURED))
        return hextile_two_colour_tile(in, tile, t.pitch, th, sub, colours);
    fill_block(tile, t.pitch, tw, th, colours->background);
    if ((sub & HEXTILE_FOREGROUND) && in_read(in, &colours->foreground, 4) != 0) return -1;
    if (!(sub & HEXTILE_ANY_SUBRECTS)) return 0;
    uint8_t count;
    if (in_u8(in, &count) != 0) return -1;
    if (sub & HEXTILE_SUBRECTS_COLOURED)
        return hextile_subrects<true>(in, t.pitch, tile, tw, th, count, colours->foreground);
    return hextile_subrects<false>(in, t.pitch, tile, tw, th, count, colours->foreground);
}

class hextile_decoder final : public rect_decoder {
   public:
    int decode(vnc_in_stream *in, const pixel_target &target, const rect_area &r,
               decode_context &) override {
        const pixel_target t = target;
        hextile_colours colours;
        for (int ty = 0; ty < r.h; ty += TILE) {
            const int th = r.h - ty < TILE ? r.h - ty : TILE;
            for (int tx = 0; tx < r.w; tx += TILE) {
                const int tw = r.w - tx < TILE ? r.w - tx : TILE;
                if (hextile_tile(in, t, r.x + tx, r.y + ty, tw, th, &colours) != 0) return -1;
            }
        }
        return 0;
    }
};

}  // namespace

std::unique_ptr<rect_decoder> make_hextile_decoder() {
    return std::make_unique<hextile_decoder>();
}
