// Test-side RFB encoders: turn pixel pictures into the payloads a server would send, and build
// exact bytes (tiles, subrectangles, run lengths) where a test needs to craft a corner case.
// Pixels are in the client's format, 0xXXRRGGBB, sent as 4 little-endian bytes; ZRLE sends the
// 3-byte compact form (blue, green, red) that the client stores as 0xFF000000 | rgb.
#ifndef VNCDRIVE_TEST_ENCODERS_H
#define VNCDRIVE_TEST_ENCODERS_H

#include <zlib.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace vt {

using Bytes = std::vector<uint8_t>;

constexpr int32_t ENC_RAW = 0;
constexpr int32_t ENC_COPYRECT = 1;
constexpr int32_t ENC_RRE = 2;
constexpr int32_t ENC_HEXTILE = 5;
constexpr int32_t ENC_ZRLE = 16;
constexpr int32_t ENC_DESKTOP_SIZE = -223;

// A width x height picture, row after row.
struct Picture {
    int w = 0;
    int h = 0;
    std::vector<uint32_t> px;

    Picture() = default;
    Picture(int width, int height, uint32_t fill = 0)
        : w(width), h(height), px(static_cast<size_t>(width) * height, fill) {}
    uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
    void set(int x, int y, uint32_t v) { px[static_cast<size_t>(y) * w + x] = v; }
    void fill(int x, int y, int fw, int fh, uint32_t v);
    // The part (x, y, cw, ch) of this picture as a picture of its own.
    Picture crop(int x, int y, int cw, int ch) const;
};

// A picture whose every pixel differs from its neighbours and from the colours tests paint with.
Picture pattern_picture(int w, int h, uint32_t seed = 0);
// Seeded noise: no two neighbouring pixels are likely to match (nothing to run-length encode).
Picture noise_picture(int w, int h, uint32_t seed);

// Big-endian integers and pixels appended to a byte string.
void put_u8(Bytes &b, uint8_t v);
void put_u16(Bytes &b, uint16_t v);
void put_u32(Bytes &b, uint32_t v);
void put_pixel(Bytes &b, uint32_t v);   // 4 bytes, little-endian (the client's pixel format)
void put_cpixel(Bytes &b, uint32_t v);  // 3 bytes: blue, green, red
void append(Bytes &b, const Bytes &more);

// The value the client stores for a pixel sent as a 3-byte compact pixel.
constexpr uint32_t cpixel_value(uint32_t v) {
    return 0xFF000000u | (v & 0x00FFFFFFu);
}

// One FramebufferUpdate: type 0, padding, rectangle count, then each header and payload.
class UpdateBuilder {
   public:
    UpdateBuilder &rect(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding,
                        const Bytes &payload = {});
    Bytes bytes() const;

   private:
    Bytes body_;
    uint16_t rects_ = 0;
};

Bytes rect_header(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding);

// Raw: every pixel of the picture, rows from the top.
Bytes raw_payload(const Picture &pic);

// CopyRect: the source position.
Bytes copyrect_payload(uint16_t src_x, uint16_t src_y);

// RRE.
struct RreSubrect {
    uint32_t pixel;
    uint16_t x, y, w, h;
};
// Header with an explicit count (which need not match the subrectangles that follow).
Bytes rre_header(uint32_t count, uint32_t background);
Bytes rre_subrect(const RreSubrect &s);
Bytes rre_payload(uint32_t background, const std::vector<RreSubrect> &subrects);
// The most common pixel as background and one subrectangle per horizontal run of other pixels.
Bytes rre_from_picture(const Picture &pic);

// Hextile sub-encoding bits.
constexpr uint8_t HT_RAW = 1;
constexpr uint8_t HT_BG = 2;
constexpr uint8_t HT_FG = 4;
constexpr uint8_t HT_ANY_SUBRECTS = 8;
constexpr uint8_t HT_COLOURED = 16;

// A subrectangle exactly as sent: xy = x << 4 | y, wh = (w - 1) << 4 | (h - 1).
struct HextileSubrect {
    uint8_t xy;
    uint8_t wh;
    uint32_t colour = 0;  // sent only when the tile has HT_COLOURED
};
HextileSubrect hextile_subrect(int x, int y, int w, int h, uint32_t colour = 0);

// One tile, written exactly as its sub-encoding byte says: raw pixels when HT_RAW is set, else
// background, foreground, count and subrectangles for the bits that are set.
struct HextileTile {
    uint8_t subenc = 0;
    uint32_t bg = 0;
    uint32_t fg = 0;
    std::vector<HextileSubrect> subrects;
    std::vector<uint32_t> raw;  // tw * th pixels for HT_RAW
};
Bytes hextile_tile(const HextileTile &t);
// Concatenated tiles (the rectangle's payload).
Bytes hextile_tiles(const std::vector<HextileTile> &tiles);
// Encodes a picture, choosing per tile among sub-encoding 0 (colour carried over), solid
// background, foreground subrectangles, coloured subrectangles and raw, and tracking the colour
// state across tiles as the decoder does.
Bytes hextile_from_picture(const Picture &pic);

// ZRLE tile data (before compression). Run lengths as sent: 1 -> 00, 256 -> FF 00, 514 -> FF FF 03.
Bytes zrle_run_length(uint32_t len);
Bytes zrle_raw_tile(const std::vector<uint32_t> &px);
Bytes zrle_solid_tile(uint32_t colour);
// Packed palette of palette.size() entries (2 to 127); indices (tw * th, row after row) are
// packed with 1, 2, 4 or 8 bits as the palette size implies, every row starting on a new byte.
// Indices are written as given, so out-of-range values can be sent.
Bytes zrle_packed_tile(const std::vector<uint32_t> &palette, const std::vector<uint8_t> &indices,
                       int tw);
// Plain RLE: (colour, run length) pairs.
Bytes zrle_plain_rle_tile(const std::vector<std::pair<uint32_t, uint32_t>> &runs);
// Palette RLE: (index, run length) pairs; a run of 1 is sent as the bare index byte, longer runs
// with bit 7 set and a run length.
Bytes zrle_palette_rle_tile(const std::vector<uint32_t> &palette,
                            const std::vector<std::pair<uint8_t, uint32_t>> &runs);
// The tiles of a picture, 64 x 64 in rows from the top, each in the smallest of raw, solid,
// packed palette, plain RLE and palette RLE.
Bytes zrle_tiles_from_picture(const Picture &pic);

// The connection's one deflate stream: every rectangle is compressed with Z_SYNC_FLUSH so that
// its bytes end on a byte boundary and later rectangles may refer back into earlier ones.
class ZrleStream {
   public:
    ZrleStream();
    ~ZrleStream();
    ZrleStream(const ZrleStream &) = delete;
    ZrleStream &operator=(const ZrleStream &) = delete;

    Bytes compress(const Bytes &data);
    // The rectangle payload: 4-byte length and the compressed data.
    Bytes payload(const Bytes &data);

   private:
    z_stream z_{};
};

// A payload with the given length field followed by the given bytes (for crafted lengths).
Bytes zrle_payload_raw(uint32_t length, const Bytes &data);

}  // namespace vt

#endif
