/*
 * Builds, in memory, named byte strings that serve as starting inputs for the fuzz targets, some
 * well formed and some broken on purpose. seed_inputs() hands one vector to a function per group
 * of targets, and each appends its entries through add(). An input opens with a few bytes of
 * settings for its target, such as a size, a mode or a limit, followed by what the peer would
 * send. The zlib-based encoders carry state from one rectangle to the next, so their calls have to
 * run in the order in which the rectangles stand in the input.
 */
#include "seed_inputs.h"

#include <algorithm>

#include "clipboard_bytes.h"
#include "encoders.h"
#include "rfb_bytes.h"
#include "tight_encoder.h"

namespace vfuzz {

namespace {

using vt::Bytes;
using vt::Picture;
namespace rfb = vt::rfb;

using Seeds = std::vector<SeedInput>;

// make_seeds.cpp uses target as a directory and name as a file in it. The pair has to be unique,
// because a second seed with the same pair would overwrite the first on disk.
void add(Seeds &out, const std::string &target, const std::string &name, const Bytes &b) {
    out.push_back({target, name, b});
}

// Opens the client stream inputs with the framebuffer's size, two bytes each and high byte first:
// 64 x 48 becomes 00 40 00 30.
Bytes size_prefix(uint16_t w, uint16_t h) {
    Bytes b;
    rfb::u16(b, w);
    rfb::u16(b, h);
    return b;
}

// A picture with flat areas, edges and noise, so every encoder picks several tile kinds.
Picture test_picture(int w, int h) {
    // The later steps paint over the earlier ones. With 40 x 20 the red block covers 20 x 10
    // pixels from (10, 5). With a width of 1 the block is empty, since w / 2 is 0, and the picture
    // is a grey ramp down to its last pixel.
    Picture p(w, h, 0x00203040);
    p.fill(w / 4, h / 4, w / 2, h / 2, 0x00FF0000);
    // Each seventh column changes colour from row to row, which breaks up runs. The grey level is
    // x + y; above 255 the product carries into the next channel, so large pictures get other
    // colours there.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 7) p.set(x, y, 0x00010101u * static_cast<uint32_t>(x + y));
    for (int x = 0; x < w; ++x) p.set(x, h - 1, x % 2 ? 0x0000FF00 : 0x000000FF);
    return p;
}

// A raw tile, one of coloured subrectangles (one of them past the tile's edge), one of foreground
// ones and empty tiles that keep the colours before them.
std::vector<vt::HextileTile> mixed_hextile_tiles() {
    // The raw tile holds 16 x 16 pixels and so fits only where a whole tile stands, which is why
    // it comes first. A raw tile leaves no background to inherit, so the next one sets its own.
    const vt::HextileTile raw_tile{
        vt::HT_RAW, 0, 0, {}, std::vector<uint32_t>(16 * 16, 0x00ABCDEF)};
    const vt::HextileTile coloured{
        vt::HT_BG | vt::HT_ANY_SUBRECTS | vt::HT_COLOURED,
        0x01,
        0,
        {vt::hextile_subrect(15, 0, 4, 1, 0x02), vt::hextile_subrect(0, 0, 16, 16, 0x03)},
        {}};
    // Without HT_BG this tile takes the background 0x01 from the coloured tile before it.
    const vt::HextileTile fg{
        vt::HT_FG | vt::HT_ANY_SUBRECTS, 0, 0x04, {vt::hextile_subrect(1, 2, 3, 4)}, {}};
    // Six tiles for a rectangle of 40 x 20: columns of 16, 16 and 8 pixels, rows of 16 and 4. The
    // second use of fg lands in the lower row, where its subrectangle covers rows 2 to 5 of a tile
    // four rows high.
    return {raw_tile, coloured, fg, vt::HextileTile{}, fg, vt::HextileTile{}};
}

// Each input is a framebuffer size followed by server messages as they would arrive after the
// handshake. Sizes and positions are chosen against that first size, so changing a prefix can turn
// a fitting rectangle into one that is out of bounds, or the reverse.
void client_stream_seeds(Seeds &out) {
    const std::string t = "client_stream";
    const Picture pic = test_picture(40, 20);
    // Wraps one rectangle in an update of its own. Several calls inside a cat() therefore make
    // several updates, while chained rect() calls on one UpdateBuilder share a single update.
    auto one = [](uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t enc, const Bytes &p) {
        return vt::UpdateBuilder().rect(x, y, w, h, enc, p).bytes();
    };
    add(out, t, "raw",
        rfb::cat({size_prefix(64, 48), one(2, 3, 40, 20, vt::ENC_RAW, vt::raw_payload(pic))}));
    // The raw rectangle gives the copies something to move. The first copy goes from (0, 0) to (1,
    // 1) and the second from (2, 1) to (0, 0); both overlap their source, in opposite directions,
    // so a copy running the wrong way would smear pixels.
    add(out, t, "copyrect",
        rfb::cat({size_prefix(64, 48), one(0, 0, 40, 20, vt::ENC_RAW, vt::raw_payload(pic)),
                  one(1, 1, 30, 15, vt::ENC_COPYRECT, vt::copyrect_payload(0, 0)),
                  one(0, 0, 30, 15, vt::ENC_COPYRECT, vt::copyrect_payload(2, 1))}));
    // Rectangles of more than 64 KiB each.
    add(out, t, "raw_large",
        rfb::cat({size_prefix(220, 100),
                  one(10, 0, 200, 100, vt::ENC_RAW, vt::raw_payload(test_picture(200, 100))),
                  one(0, 50, 220, 50, vt::ENC_RAW, vt::raw_payload(test_picture(220, 50)))}));
    {
        // Noise does not compress: a ZRLE payload longer than the receive buffer holds.
        Picture noise(200, 120);
        // A fixed start value makes the noise the same on each run, and the unsigned arithmetic
        // wraps by definition. The shift drops the low eight bits and leaves a 24-bit colour.
        uint32_t v = 12345;
        for (auto &px : noise.px) px = (v = v * 1103515245u + 12345u) >> 8;
        vt::ZrleStream z;
        add(out, t, "zrle_large",
            rfb::cat({size_prefix(200, 120), one(0, 0, 200, 120, vt::ENC_ZRLE,
                                                 z.payload(vt::zrle_tiles_from_picture(noise)))}));
    }
    add(out, t, "rre",
        rfb::cat({size_prefix(64, 48), one(5, 5, 40, 20, vt::ENC_RRE, vt::rre_from_picture(pic))}));
    // The first subrectangle starts at (4, 4) and is 20 x 20 in a rectangle of 8 x 8, so it
    // reaches beyond both the rectangle and the 32 x 32 framebuffer. The second has a width of 0.
    add(out, t, "rre_clipped",
        rfb::cat({size_prefix(32, 32),
                  one(20, 20, 8, 8, vt::ENC_RRE,
                      vt::rre_payload(0x11, {{0x22, 4, 4, 20, 20}, {0x33, 0, 0, 0, 5}}))}));
    add(out, t, "hextile",
        rfb::cat({size_prefix(64, 48),
                  one(3, 7, 40, 20, vt::ENC_HEXTILE, vt::hextile_from_picture(pic))}));
    add(out, t, "hextile_tiles",
        rfb::cat({size_prefix(48, 32),
                  one(0, 0, 40, 20, vt::ENC_HEXTILE, vt::hextile_tiles(mixed_hextile_tiles()))}));
    {
        const Picture big = test_picture(100, 70);
        vt::ZrleStream z;
        // ZRLE runs one zlib stream through the whole connection. The three payloads have to be
        // made in the order in which they are sent, or the later ones would refer to data the
        // decoder has not seen.
        Bytes first = z.payload(vt::zrle_tiles_from_picture(big));
        Bytes second = z.payload(vt::zrle_tiles_from_picture(big.crop(10, 10, 50, 40)));
        // A rectangle without area has no tiles, yet its payload still has to be consumed for the
        // decoder to find what comes next.
        Bytes empty = z.payload({});
        add(out, t, "zrle",
            rfb::cat({size_prefix(128, 96), vt::UpdateBuilder()
                                                .rect(0, 0, 100, 70, vt::ENC_ZRLE, first)
                                                .rect(20, 30, 50, 40, vt::ENC_ZRLE, second)
                                                .rect(5, 5, 0, 0, vt::ENC_ZRLE, empty)
                                                .bytes()}));
    }
    // The raw rectangle ends exactly at the new corner, 60 + 40 = 100 and 30 + 20 = 50, and would
    // not fit the old 64 x 48. It proves that the resize took effect within the same update. Then
    // the desktop shrinks to 0 x 0, which leaves no room for the last rectangle.
    add(out, t, "desktop_size",
        rfb::cat({size_prefix(64, 48),
                  vt::UpdateBuilder()
                      .rect(0, 0, 100, 50, vt::ENC_DESKTOP_SIZE)
                      .rect(60, 30, 40, 20, vt::ENC_RAW, vt::raw_payload(pic))
                      .bytes(),
                  one(0, 0, 0, 0, vt::ENC_DESKTOP_SIZE, {}),
                  one(0, 0, 2, 2, vt::ENC_RAW, vt::raw_payload(Picture(2, 2, 5)))}));
    // RFB messages carry no common length field, so each one has to be consumed to its exact end
    // for the next to be recognised. An update without rectangles and an empty cut text are the
    // shortest forms.
    add(out, t, "messages",
        rfb::cat({size_prefix(16, 16), rfb::set_colour_map_entries(0, 3), rfb::bell(),
                  rfb::server_cut_text("clipboard text"), Bytes{7, 200}, rfb::update_header(0),
                  rfb::server_cut_text(""), rfb::set_colour_map_entries(5, 0)}));
    add(out, t, "bad_encodings",
        rfb::cat({size_prefix(16, 16), one(0, 0, 8, 8, 9, {}), one(0, 0, 8, 8, -239, {})}));
    // 256 MiB of framebuffer: allocated in the tests, refused in the fuzz targets (64 MiB cap).
    add(out, t, "desktop_size_big",
        rfb::cat({size_prefix(16, 16), one(0, 0, 8192, 8192, vt::ENC_DESKTOP_SIZE, {}),
                  one(8000, 8000, 2, 2, vt::ENC_RAW, vt::raw_payload(Picture(2, 2, 7)))}));
}

// After the byte that says whether there is a password comes the server's half of the handshake;
// the client's answers are not part of the input. What the server sends depends on the version:
// 3.8 sends a result even for type 1, 3.7 skips it there, and 3.3 dictates the type as a 32-bit
// number instead of offering a list.
void handshake_seeds(Seeds &out) {
    const std::string t = "handshake";
    const Bytes no_pw{0}, pw{1};
    const Bytes challenge(16, 0x5A);
    const Bytes init = rfb::server_init(32, 24, "desktop");
    const Bytes update = rfb::raw_update(0, 0, 2, 2, 0x00FF00FF);
    add(out, t, "v38_none",
        rfb::cat({no_pw, rfb::greeting(3, 8), rfb::security_types({1}), rfb::u32_bytes(0), init,
                  update}));
    // The client has to choose type 2 for the rest to line up. If it chose 1, it would read the
    // first four bytes of the challenge, 0x5A5A5A5A, as the security result.
    add(out, t, "v38_auth",
        rfb::cat({pw, rfb::greeting(3, 8), rfb::security_types({1, 2}), challenge,
                  rfb::u32_bytes(0), init, update}));
    // A result of 1 means failure. Version 3.8 then sends a reason text, but the input ends before
    // it, so the client meets end of stream while waiting for the reason.
    add(out, t, "v38_auth_failed",
        rfb::cat(
            {pw, rfb::greeting(3, 8), rfb::security_types({2}), challenge, rfb::u32_bytes(1)}));
    add(out, t, "v38_refused",
        rfb::cat({no_pw, rfb::greeting(3, 8), rfb::refusal(true, "too many clients")}));
    add(out, t, "v38_no_common_type",
        rfb::cat({no_pw, rfb::greeting(3, 8), rfb::security_types({5, 16, 19})}));
    add(out, t, "v37_none",
        rfb::cat({no_pw, rfb::greeting(3, 7), rfb::security_types({1}), init, update}));
    add(out, t, "v33_none", rfb::cat({no_pw, rfb::greeting(3, 3), rfb::u32_bytes(1), init}));
    add(out, t, "v33_auth",
        rfb::cat({pw, rfb::greeting(3, 3), rfb::u32_bytes(2), challenge, rfb::u32_bytes(0), init}));
    add(out, t, "v33_refused",
        rfb::cat({no_pw, rfb::greeting(3, 3), rfb::refusal(false, "go away")}));
    // These are exactly 12 bytes, the length of a version message. The text is not a valid
    // version, but what follows still starts at the right place.
    add(out, t, "odd_greeting",
        rfb::cat({no_pw, Bytes{'X', 'Y', 'Z', ' ', '9', '.', '9', '9', '9', '\n', 0, 0},
                  rfb::security_types({1}), rfb::u32_bytes(0), init}));
    add(out, t, "long_name",
        rfb::cat({no_pw, rfb::greeting(3, 889), rfb::security_types({1}), rfb::u32_bytes(0),
                  rfb::server_init(8, 8, std::string(300, 'n'))}));
    // The last argument is the announced name length. 4000000000 fits 32 unsigned bits but not 31,
    // and just three bytes follow, so neither a signed conversion nor an early allocation of that
    // size goes unnoticed.
    add(out, t, "name_shorter_than_said",
        rfb::cat({no_pw, rfb::greeting(3, 8), rfb::security_types({1}), rfb::u32_bytes(0),
                  rfb::server_init(8, 8, "abc", 4000000000u)}));
    add(out, t, "zero_size",
        rfb::cat({no_pw, rfb::greeting(3, 8), rfb::security_types({1}), rfb::u32_bytes(0),
                  rfb::server_init(0, 8, "z")}));
    add(out, t, "big_desktop",
        rfb::cat({no_pw, rfb::greeting(3, 8), rfb::security_types({1}), rfb::u32_bytes(0),
                  rfb::server_init(8192, 8192, "big"), update}));
}

// The head of a decoder target's input: the target's size and the second pass's piece size.
Bytes decoder_head(int w, int h, int piece) {
    // Storing one less lets a byte express 1 to 256 and rules out an empty target: (64, 32, 7)
    // becomes 3F 1F 06. An argument of 0 would wrap to 255 and mean 256.
    return {static_cast<uint8_t>(w - 1), static_cast<uint8_t>(h - 1),
            static_cast<uint8_t>(piece - 1)};
}

// A rectangle of a decoder target's input: its area, then its payload.
Bytes area(int x, int y, int w, int h, const Bytes &payload = {}) {
    // Unlike in decoder_head(), the values are stored as they are, so a width or height of 0 can
    // be expressed. Values above 255 would lose their high bits. Callers that need fields between
    // area and payload leave the payload empty and append their own.
    Bytes b{static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(w),
            static_cast<uint8_t>(h)};
    rfb::bytes(b, payload);
    return b;
}

// Tiles of two colours with small foreground subrectangles, as text is sent.
std::vector<vt::HextileTile> text_tiles(int tiles) {
    std::vector<vt::HextileTile> out;
    // The generator restarts at 7 on each call, so text_tiles(2) gives the same two tiles that
    // text_tiles(9) begins with.
    uint32_t v = 7;
    for (int i = 0; i < tiles; ++i) {
        vt::HextileTile t{vt::HT_BG | vt::HT_FG | vt::HT_ANY_SUBRECTS,
                          0x00FFFFFF,
                          0x00000010u * static_cast<uint32_t>(i),
                          {},
                          {}};
        for (int k = 0; k < 12; ++k) {
            v = v * 1103515245u + 12345u;
            // A hextile subrectangle is two bytes: x and y in the nibbles of the first, width - 1
            // and height - 1 in those of the second. The mask 0x33 limits each size to 1 to 4
            // pixels. Positions run up to 15, so some subrectangles cross the tile's edge.
            t.subrects.push_back(
                {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8 & 0x33)});
        }
        out.push_back(t);
    }
    return out;
}

// Each target here decodes a single encoding, so the rectangles carry neither a message header nor
// an encoding number: an input is decoder_head() and then one area() after another. Payloads have
// to match their area unless the seed is meant to be broken.
void decoder_seeds(Seeds &out) {
    const Picture pic = test_picture(40, 20);
    {
        const std::string t = "raw";
        Bytes cut = vt::raw_payload(test_picture(16, 16));
        // At four bytes a pixel, 1024 bytes become 514. Half alone would end neatly between two
        // rows; the two extra bytes make the input stop in the middle of a pixel.
        cut.resize(cut.size() / 2 + 2);
        // Edge positions in a target of 64 x 32: an empty rectangle without payload, one that ends
        // exactly in the bottom right corner, 24 + 40 and 12 + 20, and one that is just the last
        // column.
        add(out, t, "rects",
            rfb::cat({decoder_head(64, 32, 7), area(2, 3, 40, 20, vt::raw_payload(pic)),
                      area(0, 0, 0, 5), area(24, 12, 40, 20, vt::raw_payload(pic)),
                      area(63, 0, 1, 32, vt::raw_payload(test_picture(1, 32)))}));
        add(out, t, "cut_short", rfb::cat({decoder_head(32, 32, 1), area(0, 0, 16, 16, cut)}));
    }
    {
        const std::string t = "copyrect";
        // The first four copies shift by one pixel down, up, right and left, so each overlaps its
        // source and needs a different copying order. The empty one names a source outside the
        // target, and the last has a source apart from its destination.
        add(out, t, "overlaps",
            rfb::cat({decoder_head(64, 32, 3), area(0, 1, 30, 20, vt::copyrect_payload(0, 0)),
                      area(0, 0, 30, 20, vt::copyrect_payload(0, 1)),
                      area(1, 3, 20, 4, vt::copyrect_payload(0, 3)),
                      area(0, 3, 20, 4, vt::copyrect_payload(1, 3)),
                      area(5, 5, 0, 7, vt::copyrect_payload(60, 60)),
                      area(34, 12, 30, 20, vt::copyrect_payload(0, 0))}));
        // Sources past the right edge and the bottom, by one pixel and by 16-bit positions.
        add(out, t, "source_right",
            rfb::cat({decoder_head(40, 30, 5), area(0, 0, 10, 10, vt::copyrect_payload(31, 0))}));
        add(out, t, "source_below",
            rfb::cat({decoder_head(40, 30, 5), area(0, 0, 10, 10, vt::copyrect_payload(0, 21))}));
        // 65535 + 2 is 65537, which wraps to 1 in 16 bits. A bounds check done in that width would
        // accept this source, so the sum has to be formed in a wider type.
        add(out, t, "source_far_right",
            rfb::cat({decoder_head(40, 30, 2), area(0, 0, 2, 2, vt::copyrect_payload(65535, 0))}));
        add(out, t, "source_far_below",
            rfb::cat({decoder_head(40, 30, 2), area(0, 0, 2, 2, vt::copyrect_payload(0, 65535))}));
    }
    {
        const std::string t = "rre";
        add(out, t, "picture",
            rfb::cat({decoder_head(64, 32, 5), area(5, 5, 40, 20, vt::rre_from_picture(pic))}));
        add(out, t, "clipped",
            rfb::cat({decoder_head(32, 32, 7),
                      area(20, 20, 8, 8,
                           vt::rre_payload(0x11, {{0x22, 4, 4, 20, 20}, {0x33, 0, 0, 0, 5}})),
                      area(0, 0, 0, 4, vt::rre_payload(0x44, {}))}));
        // A rectangle of 16 x 16 has 256 pixels and the header announces 257 subrectangles, one
        // more than there are pixels, with none of them following.
        add(out, t, "count_too_large",
            rfb::cat({decoder_head(32, 32, 1), area(1, 1, 16, 16, vt::rre_header(257, 0))}));
    }
    {
        const std::string t = "hextile";
        add(out, t, "picture",
            rfb::cat({decoder_head(64, 32, 6), area(3, 7, 40, 20, vt::hextile_from_picture(pic))}));
        add(out, t, "tiles",
            rfb::cat({decoder_head(48, 32, 2),
                      area(0, 0, 40, 20, vt::hextile_tiles(mixed_hextile_tiles()))}));
        // The tile counts follow from the areas. 48 x 40 needs three columns and three rows, the
        // last row being 8 pixels high, so 9 tiles; 8 x 20 needs one column and two rows, so 2.
        add(out, t, "two_colour",
            rfb::cat({decoder_head(48, 40, 4), area(0, 0, 48, 40, vt::hextile_tiles(text_tiles(9))),
                      area(40, 0, 8, 20, vt::hextile_tiles(text_tiles(2)))}));
    }
    const Picture wide = test_picture(100, 20);
    // 128 pixels for the raw tile of 16 x 8 below. Their colours all differ, and the largest, 127
    // * 0x010203, still fits in 24 bits.
    std::vector<uint32_t> px(16 * 8);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint32_t>(i * 0x010203);
    // Indices for a packed tile of 5 x 4 pixels. They run from 0 to 6, so with the palette of five
    // colours 5 and 6 name no entry, although the four bits used per index can hold them.
    std::vector<uint8_t> idx(5 * 4);
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint8_t>(i % 7);
    // ZRLE rectangles as (x, y, w, h, tile data), sent compressed or as tile data, in targets of
    // 100 x 20 (two tiles across) and 32 x 64 (a tile's whole height).
    struct zrle_rect {
        int x, y, w, h;
        Bytes tiles;
    };
    // One case with its target size. The loop at the end turns each into two seeds of the same
    // name.
    struct zrle_input {
        std::string name;
        int w, h;
        std::vector<zrle_rect> rects;
    };
    // Some cases break the format on purpose. The run of 514 pixels stands in a rectangle of 3 x
    // 3, which has 9. The palette runs add up to exactly 64 x 20 = 1280 pixels, but one of them
    // uses index 7 with a palette of three colours.
    std::vector<zrle_input> zrle_inputs = {
        {"raw_solid",
         100,
         20,
         {{0, 0, 16, 8, vt::zrle_raw_tile(px)}, {20, 2, 80, 18, vt::zrle_solid_tile(0x123456)}}},
        {"plain_rle",
         32,
         64,
         {{0, 0, 32, 64, vt::zrle_plain_rle_tile({{0x01, 2000}, {0x02, 3}})},
          {1, 1, 3, 3, vt::zrle_plain_rle_tile({{0x03, 514}})}}},
        {"palette_rle",
         100,
         20,
         {{0, 0, 64, 20,
           vt::zrle_palette_rle_tile({0x10, 0x20, 0x30},
                                     {{0, 1}, {1, 300}, {2, 900}, {7, 1}, {1, 78}})}}},
        {"picture",
         100,
         20,
         {{0, 0, 100, 20, vt::zrle_tiles_from_picture(wide)},
          {20, 5, 50, 10, vt::zrle_tiles_from_picture(wide.crop(10, 5, 50, 10))},
          {0, 0, 0, 5, {}}}},
    };
    std::vector<zrle_rect> packed;
    // Palettes of 2, 3, 5 and 16 colours pack an index into 1, 2, 4 and 4 bits; 20 is more than a
    // packed ZRLE tile may have. At a width of 5 a row does not fill whole bytes, so each row ends
    // in padding.
    for (int n : {2, 3, 5, 16, 20}) {
        std::vector<uint32_t> pal;
        for (int i = 0; i < n; ++i) pal.push_back(0x00100000u * static_cast<uint32_t>(i));
        // The remainder keeps each rectangle within the target's 20 rows: n = 20 gives y = 4,
        // where y = 20 would already be outside.
        packed.push_back({n, n % 16, 5, 4, vt::zrle_packed_tile(pal, idx, 5)});
    }
    zrle_inputs.push_back({"packed", 100, 20, packed});
    for (const auto &[name, w, h, rects] : zrle_inputs) {
        Bytes compressed = decoder_head(w, h, 9), tiles = decoder_head(w, h, 9);
        // A fresh stream for each input, shared by its rectangles, because the decoder also starts
        // each input with an empty zlib history.
        vt::ZrleStream z;
        for (const zrle_rect &r : rects) {
            rfb::bytes(compressed, area(r.x, r.y, r.w, r.h, z.payload(r.tiles)));
            rfb::bytes(tiles, area(r.x, r.y, r.w, r.h));
            // Bare tile data does not tell its own length, unlike the compressed payload, so it is
            // put in front. The field has 16 bits: data above 65535 bytes would get a wrong length
            // and throw off the rest of the input.
            rfb::u16(tiles, static_cast<uint16_t>(r.tiles.size()));
            rfb::bytes(tiles, r.tiles);
        }
        add(out, "zrle", name, compressed);
        add(out, "zrle_rects", name, tiles);
    }
}

// A rectangle of the tight_rects input: area, control byte, the bytes sent as they are, the data.
Bytes tight_part(int x, int y, int w, int h, uint8_t control, const Bytes &pre, const Bytes &data) {
    // The two length fields let the target take the parts apart without parsing the control byte.
    // The bytes sent as they are may number at most 255 and the data 65535; beyond that the
    // lengths would be cut and no longer match.
    Bytes b = area(x, y, w, h);
    rfb::u8(b, control);
    rfb::u8(b, static_cast<uint8_t>(pre.size()));
    rfb::bytes(b, pre);
    rfb::u16(b, static_cast<uint16_t>(data.size()));
    rfb::bytes(b, data);
    return b;
}

// The palette filter's header: filter id, colour count - 1, the colours.
Bytes palette_pre(const std::vector<uint32_t> &colours) {
    // Tight sends three bytes a colour, so five colours make 2 + 15 = 17 bytes. In tight_part()
    // this must stay within 255 bytes, which allows 84 colours. An empty list would store 255 as
    // its count.
    Bytes b{1, static_cast<uint8_t>(colours.size() - 1)};
    for (uint32_t v : colours) vt::put_tpixel(b, v);
    return b;
}

// The same pictures go to two targets. "tight" gets what a TightEncoder sends, including its zlib
// streams, while "tight_rects" gets control byte, header and filtered data as separate fields,
// without compression. The pictures suit the filters: noise for copy, two and five colours for the
// palette, a smooth ramp for the gradient.
void tight_seeds(Seeds &out) {
    const Picture noise = vt::noise_picture(20, 10, 3), text = test_picture(13, 9);
    Picture two(13, 9, 0x00FFFFFF), five(16, 8);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 13; ++x)
            if ((x * 3 + y) % 4 == 0) two.set(x, y, 0x00102030);
    // More than two colours make the palette filter use a whole byte per index, where the picture
    // with two colours gets one bit per pixel.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            five.set(x, y, 0x00204060u * static_cast<uint32_t>((x + y) % 5));
    // Steps of 20 end at 220, so neither channel spills into its neighbour.
    Picture ramp(12, 12);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x)
            ramp.set(
                x, y,
                static_cast<uint32_t>(x * 20) << 16 | static_cast<uint32_t>(y * 20) << 8 | 0x80);
    {
        vt::TightEncoder enc;
        // The elements of a braced list are evaluated from left to right, which the encoder relies
        // on: its streams must advance in the order of the rectangles. Plain function arguments
        // would give no such guarantee. The 1 x 3 picture makes 9 bytes, below the 12 from which
        // Tight compresses, so it is sent without zlib.
        Bytes modes = rfb::cat(
            {decoder_head(64, 32, 5), area(0, 0, 64, 32, enc.fill(0x123456)),
             area(1, 2, 20, 10, enc.basic(noise, vt::TightFilter::copy, 0, false)),
             area(30, 1, 13, 9, enc.basic(two, vt::TightFilter::palette, 1)),
             area(44, 3, 16, 8, enc.basic(five, vt::TightFilter::palette, 2)),
             area(2, 14, 12, 12, enc.basic(ramp, vt::TightFilter::gradient, 3)),
             area(20, 20, 1, 3, enc.basic(noise.crop(0, 0, 1, 3), vt::TightFilter::copy, 0)),
             area(1, 2, 20, 10, enc.basic(noise, vt::TightFilter::copy, 0, false))});
        // The mask names streams 0 and 1. The reset has to come between the list above and the
        // next rectangle, which uses stream 1 again and so makes the decoder start that stream
        // afresh in mid-input.
        enc.reset_streams(0x3);
        rfb::bytes(modes, area(30, 12, 13, 9, enc.basic(two, vt::TightFilter::palette, 1)));
        add(out, "tight", "modes", modes);
        // Without a JPEG encoder the seed is left out, so the number of seeds depends on the
        // build.
        if (vt::tight_jpeg_encoder_available())
            add(out, "tight", "jpeg",
                rfb::cat({decoder_head(64, 32, 9),
                          area(8, 8, 32, 16, enc.jpeg(test_picture(32, 16), 75)),
                          area(0, 0, 16, 8, enc.jpeg(vt::noise_picture(16, 8, 5), 20))}));
        // 0x40 announces a filter, 1 is the palette and 2 stands for three colours, which take the
        // nine bytes after it. The 16 indices of a 4 x 4 picture would have to be compressed, but
        // the length that comes next is 0.
        add(out, "tight", "malformed",
            rfb::cat({decoder_head(32, 32, 3),
                      area(0, 0, 4, 4, Bytes{0x40, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3})}));
    }
    const Bytes head = decoder_head(64, 32, 7);
    // The high half of the control byte picks the mode: 0x80 fills with the three colour bytes,
    // 0x40 says that a filter id follows, and the two bits below it choose the stream, so 0x50,
    // 0x60 and 0x70 use streams 1, 2 and 3. The low half asks for resets; 0x03 means streams 0 and
    // 1.
    add(out, "tight_rects", "modes",
        rfb::cat(
            {head, tight_part(0, 0, 64, 32, 0x80, {0x12, 0x34, 0x56}, {}),
             tight_part(1, 2, 20, 10, 0x00, {}, vt::tight_filtered(noise, vt::TightFilter::copy)),
             tight_part(
                 30, 1, 13, 9, 0x50, palette_pre(vt::picture_colours(two)),
                 vt::tight_filtered(two, vt::TightFilter::palette, vt::picture_colours(two))),
             tight_part(
                 44, 3, 16, 8, 0x60, palette_pre(vt::picture_colours(five)),
                 vt::tight_filtered(five, vt::TightFilter::palette, vt::picture_colours(five))),
             tight_part(2, 14, 12, 12, 0x70, {2},
                        vt::tight_filtered(ramp, vt::TightFilter::gradient)),
             tight_part(20, 20, 1, 3, 0x40, {0},
                        vt::tight_filtered(noise.crop(0, 0, 1, 3), vt::TightFilter::copy)),
             tight_part(1, 2, 20, 10, 0x03, {}, vt::tight_filtered(noise, vt::TightFilter::copy)),
             tight_part(30, 12, 13, 9, 0x40, {0},
                        vt::tight_filtered(text, vt::TightFilter::copy))}));
    if (vt::tight_jpeg_encoder_available()) {
        vt::TightEncoder enc;
        Bytes jpeg = enc.jpeg(test_picture(24, 16), 60);
        jpeg.erase(jpeg.begin());  // the control byte goes in the part's own field
        // 0x9F is the JPEG mode with the reset bits of all four streams set as well.
        add(out, "tight_rects", "jpeg_and_fill",
            rfb::cat({head, tight_part(4, 4, 24, 16, 0x9F, {}, jpeg),
                      tight_part(0, 0, 8, 8, 0x80, {1, 2, 3}, {})}));
    }
}

Bytes client_msg(std::initializer_list<uint8_t> b) {
    return Bytes(b);
}

// Here the input is what a client sends to a server. A first byte chooses the mode, and the rest
// is a message sequence that a driver can play in one go.
void server_seeds(Seeds &out) {
    const std::string t = "server_messages";
    Bytes encodings = rfb::expected_set_encodings();
    // After format and encodings come a full update request for 640 x 480, a key pressed and
    // released, a pointer event at (10, 20) and a cut text whose length, 3, matches its bytes.
    // Later messages cover the incremental request, an empty text and a list of no encodings.
    Bytes session = rfb::cat(
        {rfb::expected_set_pixel_format(), encodings,
         client_msg({3, 0, 0, 0, 0, 0, 2, 0x80, 1, 0xE0}),
         client_msg({4, 1, 0, 0, 0, 0, 0xFF, 0x0D}), client_msg({4, 0, 0, 0, 0, 0, 0xFF, 0x0D}),
         client_msg({5, 1, 0, 10, 0, 20}), client_msg({6, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'}),
         client_msg({3, 1, 0, 0, 0, 0, 2, 0x80, 1, 0xE0}), client_msg({1, 9, 255}),
         client_msg({6, 0, 0, 0, 0, 0, 0, 0}), client_msg({2, 0, 0, 0})});
    for (uint8_t mode = 0; mode < 4; ++mode)  // each of the four modes the driver picks
        add(out, t, "session" + std::to_string(mode), rfb::cat({Bytes{mode}, session}));
    // The length field says 65536 but 300 bytes of text follow. The pointer message behind them
    // therefore counts as text too, and the input ends inside the message.
    add(out, t, "long_cut_text",
        rfb::cat({Bytes{0}, client_msg({6, 0, 0, 0, 0, 1, 0, 0}), Bytes(300, 'x'),
                  client_msg({5, 0, 0, 1, 0, 1})}));
}

// One entry of 16 bytes: the id, four 16-bit fields and the flags.
Bytes screen(uint32_t id, uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint32_t flags) {
    Bytes b;
    rfb::u32(b, id);
    for (uint16_t v : {x, y, w, h}) rfb::u16(b, v);
    rfb::u32(b, flags);
    return b;
}

// An ExtendedDesktopSize payload: the count as given, padding, the screens.
Bytes layout(uint8_t count, std::initializer_list<Bytes> screens) {
    // The count is not derived from the list, so that a seed can announce more screens than it
    // carries.
    Bytes b{count, 0, 0, 0};
    for (const Bytes &s : screens) rfb::bytes(b, s);
    return b;
}

// In an ExtendedDesktopSize rectangle x and y are no position: x tells why the size changed and y
// is a result code, with 0 for success. So rect(1, 3, 9999, 1) is a refusal, and its size of 9999
// x 1 must not be applied.
void client_extensions_seeds(Seeds &out) {
    const std::string t = "client_extensions";
    const Picture pic = test_picture(40, 20);
    add(out, t, "ack_and_layout",
        rfb::cat({size_prefix(64, 48), vt::UpdateBuilder()
                                           .rect(0, 0, 0, 0, rfb::ENCODING_QEMU_EXTENDED_KEY)
                                           .rect(0, 0, 64, 48, rfb::ENCODING_EXTENDED_DESKTOP_SIZE,
                                                 layout(1, {screen(1, 0, 0, 64, 48, 0)}))
                                           .bytes()}));
    // A new size with two screens, pixels at the new size, then a refused answer whose fields
    // mean nothing, and an accepted one.
    add(out, t, "resize_and_answers",
        rfb::cat(
            {size_prefix(64, 48),
             vt::UpdateBuilder()
                 .rect(0, 0, 100, 50, rfb::ENCODING_EXTENDED_DESKTOP_SIZE,
                       layout(2, {screen(1, 0, 0, 50, 50, 0), screen(2, 50, 0, 50, 50, 7)}))
                 .bytes(),
             vt::UpdateBuilder().rect(60, 30, 40, 20, vt::ENC_RAW, vt::raw_payload(pic)).bytes(),
             vt::UpdateBuilder()
                 .rect(1, 3, 9999, 1, rfb::ENCODING_EXTENDED_DESKTOP_SIZE, layout(0, {}))
                 .bytes(),
             vt::UpdateBuilder()
                 .rect(1, 0, 40, 20, rfb::ENCODING_EXTENDED_DESKTOP_SIZE,
                       layout(1, {screen(1, 0, 0, 40, 20, 0)}))
                 .rect(2, 0, 40, 20, rfb::ENCODING_EXTENDED_DESKTOP_SIZE,
                       layout(1, {screen(1, 0, 0, 40, 20, 0)}))
                 .bytes()}));
    // The screen spans columns 10 to 73 of a framebuffer that is 64 wide.
    add(out, t, "screen_outside",
        rfb::cat({size_prefix(64, 48), vt::UpdateBuilder()
                                           .rect(0, 0, 64, 48, rfb::ENCODING_EXTENDED_DESKTOP_SIZE,
                                                 layout(1, {screen(1, 10, 0, 64, 48, 0)}))
                                           .bytes()}));
    add(out, t, "no_screens",
        rfb::cat({size_prefix(64, 48),
                  vt::UpdateBuilder()
                      .rect(0, 0, 64, 48, rfb::ENCODING_EXTENDED_DESKTOP_SIZE, layout(0, {}))
                      .bytes()}));
    // 255 screens would take 255 * 16 = 4080 bytes, but 16 follow.
    add(out, t, "count_past_the_input",
        rfb::cat({size_prefix(64, 48), vt::UpdateBuilder()
                                           .rect(0, 0, 64, 48, rfb::ENCODING_EXTENDED_DESKTOP_SIZE,
                                                 layout(255, {screen(1, 0, 0, 64, 48, 0)}))
                                           .bytes()}));
    // The plain resize to 20 x 10 comes after a layout with a screen of 64 x 48, which no longer
    // fits. The raw rectangle then fills the new size exactly.
    add(out, t, "desktop_size_after_layout",
        rfb::cat({size_prefix(64, 48),
                  vt::UpdateBuilder()
                      .rect(0, 0, 64, 48, rfb::ENCODING_EXTENDED_DESKTOP_SIZE,
                            layout(1, {screen(1, 0, 0, 64, 48, 0)}))
                      .rect(0, 0, 20, 10, vt::ENC_DESKTOP_SIZE)
                      .rect(0, 0, 20, 10, vt::ENC_RAW, vt::raw_payload(test_picture(20, 10)))
                      .bytes()}));
}

// VeNCrypt after type 19: each preference list against lists the server may send, accepted,
// refused, cut short; and the versions a server may speak.
void vencrypt_seeds(Seeds &out) {
    const std::string t = "vencrypt";
    // The server's half of a negotiation: version 0.2, a 0 that accepts the client's version, the
    // number of subtypes and the subtypes at four bytes each. The bytes in after answer the
    // client's choice, 1 for accepted and 0 for refused.
    auto offer = [](std::initializer_list<uint32_t> subtypes, Bytes after) {
        Bytes b = {0, 2, 0, static_cast<uint8_t>(subtypes.size())};
        for (uint32_t s : subtypes) rfb::u32(b, s);
        return rfb::cat({b, after});
    };
    const Bytes all = offer({256, 257, 258, 259, 260, 261, 262, 263, 264, 1, 2}, {1});
    // The same full offer is paired with each first byte from 0 to 15, so that the client's
    // settings alone make the difference.
    for (uint8_t choice = 0; choice < 16; ++choice)
        add(out, t, "all_" + std::to_string(choice), rfb::cat({Bytes{choice}, all}));
    add(out, t, "xvnc_like", rfb::cat({Bytes{0}, offer({261, 262, 258}, {1})}));
    add(out, t, "qemu_like", rfb::cat({Bytes{7}, offer({260}, {1})}));
    add(out, t, "refused", rfb::cat({Bytes{0}, offer({261}, {0})}));
    add(out, t, "anonymous_only", rfb::cat({Bytes{1}, offer({258, 257}, {1})}));
    // Five subtypes are announced, but the input ends after the first, 0x0105 = 261.
    add(out, t, "cut_list", Bytes{0, 0, 2, 0, 5, 0, 0, 1, 5});
    add(out, t, "version_0_1", Bytes{0, 0, 1});
    // Well formed apart from its version: 1.0, accepted, one subtype, 261, and a final 1. A client
    // that overlooks the version would get all the way through.
    add(out, t, "version_1_0", rfb::cat({Bytes{0}, Bytes{1, 0, 0, 1, 0, 0, 1, 5, 1}}));
    add(out, t, "version_refused", Bytes{0, 0, 2, 1});
    add(out, t, "empty_list", Bytes{0, 0, 2, 0, 0});
}

}  // namespace

// Cursor shapes: a kind byte (1: X Cursor), hotspot x, y, width and height (u16 BE), payload.
Bytes shape(bool x_cursor, uint8_t hot_x, uint8_t hot_y, uint16_t w, uint16_t h,
            const Bytes &payload) {
    // The payload's length is not stored; it follows from kind and size. A payload of the wrong
    // length therefore shifts the start of the next shape.
    Bytes b{static_cast<uint8_t>(x_cursor ? 1 : 0), hot_x, hot_y};
    rfb::u16(b, w);
    rfb::u16(b, h);
    rfb::bytes(b, payload);
    return b;
}

void cursor_seeds(Seeds &out) {
    const std::string t = "cursor";
    // A 12 x 10 arrow: its pixels, then a mask of two bytes a row.
    Bytes arrow, arrow_mask, source;
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 12; ++x) rfb::pixel(arrow, x <= y ? 0x00FFFFFF : 0x00000000);
        // Sets the leftmost y + 1 bits, the same pixels that are white in the arrow: row 0 gives
        // 0x8000 and row 9 gives 0xFFC0. The final mask removes what was shifted beyond 16 bits
        // and clears the four padding bits after the 12 pixels.
        const uint16_t row = static_cast<uint16_t>((0xFFFF << (15 - std::min(y, 11))) & 0xFFF0);
        arrow_mask.push_back(static_cast<uint8_t>(row >> 8));
        arrow_mask.push_back(static_cast<uint8_t>(row));
        source.push_back(y % 2 ? 0xAA : 0x55);
        source.push_back(0x50);
    }
    // An X Cursor payload is two colours of three bytes, then a source and a mask bitmap, here 6 +
    // 20 + 20 bytes. Shapes with a width or height of 0 carry nothing, not even the colours. The
    // last shape has two pixels and one mask byte with both bits set.
    add(out, t, "shapes",
        rfb::cat({Bytes{7}, shape(false, 0, 0, 12, 10, rfb::cat({arrow, arrow_mask})),
                  shape(true, 5, 4, 12, 10,
                        rfb::cat({Bytes{0xFF, 0xFF, 0xFF, 0, 0, 0}, source, arrow_mask})),
                  shape(false, 0, 0, 0, 0, {}), shape(true, 3, 3, 7, 0, {}),
                  shape(false, 1, 0, 2, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xC0})}));
    add(out, t, "refused",
        rfb::cat({Bytes{3}, shape(true, 0, 0, 1, 1, Bytes{1, 2, 3, 4, 5, 6, 0x80, 0x80}),
                  shape(false, 0, 0, 257, 1, Bytes(64, 0xFF))}));
    // Columns run from 0 to 7, so a hotspot at 8 is just outside. The payload is complete, 6 + 8 +
    // 8 = 22 bytes, which leaves the hotspot as the sole fault.
    add(out, t, "hotspot_outside", rfb::cat({Bytes{0}, shape(true, 8, 0, 8, 8, Bytes(22, 0))}));
    // The pixels are complete, but the mask needs 32 bytes and gets 10, so the input ends after
    // five of its 16 rows.
    add(out, t, "cut_short",
        rfb::cat({Bytes{2}, shape(false, 0, 0, 16, 16, Bytes(16 * 16 * 4 + 10, 0x7F))}));
}

void extended_clipboard_seeds(Seeds &out) {
    const std::string t = "extended_clipboard";
    // The limit byte, then the message after its 8-byte header.
    auto add_message = [&](const std::string &name, uint8_t limit, const Bytes &message) {
        Bytes b{limit};
        // A message shorter than 8 bytes would put the start of the range past its end, so
        // messages have to include their header.
        b.insert(b.end(), message.begin() + 8, message.end());
        add(out, t, name, b);
    };
    const uint32_t actions =
        rfb::CLIP_REQUEST | rfb::CLIP_PEEK | rfb::CLIP_NOTIFY | rfb::CLIP_PROVIDE;
    const std::string text = "\xE2\x82\xACuro \xE6\x97\xA5\xE6\x9C\xAC \xE2\x9C\x93\r\nx";
    // The three sizes belong to the three formats in the flags, one each.
    add_message("caps", 4,
                rfb::ext_caps(rfb::CLIP_TEXT | rfb::CLIP_RTF | rfb::CLIP_HTML | actions,
                              {1 << 20, 0, 4096}));
    add_message("notify", 4, rfb::ext_cut(rfb::CLIP_NOTIFY | rfb::CLIP_TEXT));
    add_message("peek", 4, rfb::ext_cut(rfb::CLIP_PEEK));
    add_message("request", 4, rfb::ext_cut(rfb::CLIP_REQUEST | rfb::CLIP_TEXT));
    // The terminating NUL is added as a one-character string, because a "\0" literal would be
    // taken as an empty C string and add nothing.
    add_message("provide_text", 4, rfb::ext_provide_text(text + std::string(1, '\0')));
    add_message("provide_text_html", 4,
                rfb::ext_provide(rfb::CLIP_TEXT | rfb::CLIP_HTML,
                                 rfb::cat({rfb::sized("a\r\nb" + std::string(1, '\0')),
                                           rfb::sized("<b>a</b>")})));
    add_message("provide_rtf", 4, rfb::ext_provide(rfb::CLIP_RTF, rfb::sized("{\\rtf1 x}")));
    // The explicit length of 12 keeps the NUL and three bytes after it, which a plain C string
    // would lose. The bytes before it include 0xFF, a lead byte without its continuation and an
    // encoded surrogate, none of them valid UTF-8.
    add_message("provide_invalid_utf8", 4,
                rfb::ext_provide_text(std::string("a\xFF\xC3(\xED\xA0\x80z\0tail", 12)));
    add_message("provide_over_limit", 0, rfb::ext_provide_text(std::string(1000, 'z')));
    add_message("several_actions", 4, rfb::ext_cut(rfb::CLIP_NOTIFY | rfb::CLIP_PROVIDE | 1));
    add_message("reserved_action", 4, rfb::ext_cut(1u << 30 | 1));
}

// A new group of seeds has to be called from here, or its inputs are never written. The groups
// share nothing but the vector, so their order decides just the order of the result.
std::vector<SeedInput> seed_inputs() {
    Seeds seeds;
    client_stream_seeds(seeds);
    client_extensions_seeds(seeds);
    handshake_seeds(seeds);
    decoder_seeds(seeds);
    tight_seeds(seeds);
    server_seeds(seeds);
    cursor_seeds(seeds);
    vencrypt_seeds(seeds);
    extended_clipboard_seeds(seeds);
    return seeds;
}

}  // namespace vfuzz
