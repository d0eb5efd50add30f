// ZRLE decoded from memory: tile order, every sub-encoding family, the one zlib stream that runs
// through all rectangles of a connection, the length limits and data cut short.
#include <gtest/gtest.h>

#include <array>

#include "rect_decode.h"
#include "rfb_bytes.h"

namespace {

using namespace vt;

constexpr int FB_W = 140, FB_H = 80;
constexpr uint16_t X0 = 2, Y0 = 3;
constexpr uint32_t X = 0x112233, Y = 0x445566, Z = 0x778899;
constexpr uint32_t SOLID_EXAMPLE = 0xFF302010;  // the compact pixel 10 20 30

using rfb::cat;

Bytes cpx(uint32_t v) {
    Bytes b;
    put_cpixel(b, v);
    return b;
}

// The target value of a compact pixel (an index outside the palette gives a plain 0).
uint32_t fbv(uint32_t rgb) {
    return cpixel_value(rgb);
}

// The picture with the w x h block at (x, y) replaced by px (row after row).
Picture with_block(Picture p, int x, int y, int w, const std::vector<uint32_t> &px) {
    for (size_t i = 0; i < px.size(); ++i)
        p.set(x + static_cast<int>(i % w), y + static_cast<int>(i / w), px[i]);
    return p;
}

struct TileCase {
    const char *name;
    uint16_t w, h;
    Bytes data;                // inflated tile data of the whole rectangle
    std::vector<uint32_t> px;  // expected target values, w * h, row after row
};

std::vector<uint32_t> runs(std::initializer_list<std::pair<uint32_t, int>> r) {
    std::vector<uint32_t> out;
    for (auto [v, n] : r) out.insert(out.end(), n, v);
    return out;
}

// Raw tiles of a picture, cut by hand into 64 x 64 tiles in row order.
TileCase raw_tiles_100x70() {
    Picture pic = noise_picture(100, 70, 7);
    Bytes data;
    for (auto [tx, ty, tw, th] : {std::array{0, 0, 64, 64}, std::array{64, 0, 36, 64},
                                  std::array{0, 64, 64, 6}, std::array{64, 64, 36, 6}})
        append(data, zrle_raw_tile(pic.crop(tx, ty, tw, th).px));
    std::vector<uint32_t> px;
    for (uint32_t v : pic.px) px.push_back(fbv(v));
    return {"raw_tiles_100x70_in_row_order", 100, 70, data, px};
}

std::vector<uint32_t> palette20() {
    std::vector<uint32_t> p;
    for (uint32_t i = 0; i < 20; ++i) p.push_back(0x010101 * (i + 1));
    return p;
}

// A w x h picture filled by (x, y, w, h, value) areas in order, as expected pixels.
std::vector<uint32_t> areas(int w, int h, std::initializer_list<std::array<uint32_t, 5>> fills) {
    Picture p(w, h);
    for (const auto &f : fills)
        p.fill(static_cast<int>(f[0]), static_cast<int>(f[1]), static_cast<int>(f[2]),
               static_cast<int>(f[3]), f[4]);
    return p.px;
}

std::vector<TileCase> tile_cases() {
    std::vector<uint32_t> p20 = palette20();
    std::vector<uint32_t> p17(p20.begin(), p20.begin() + 17);
    Bytes trailing = zrle_solid_tile(X);
    append(trailing, {9, 9, 9, 9});
    return {
        raw_tiles_100x70(),
        {"raw",
         3,
         2,
         zrle_raw_tile({X, Y, Z, 0xAB000001, Y, X}),
         {fbv(X), fbv(Y), fbv(Z), 0xFF000001, fbv(Y), fbv(X)}},
        {"solid", 5, 4, {1, 0x10, 0x20, 0x30}, std::vector<uint32_t>(20, SOLID_EXAMPLE)},
        // 1 bit, width 3: one byte per row; the set low bits of each byte are not the next row's
        // (row bytes 0xBF and 0x7F: 1 0 1 and 0 1 1).
        {"packed_1bit_row_ends_mid_byte",
         3,
         2,
         cat({{2}, cpx(X), cpx(Y), {0xBF, 0x7F}}),
         {fbv(Y), fbv(X), fbv(Y), fbv(X), fbv(Y), fbv(Y)}},
        {"packed_2bit_out_of_range",
         5,
         2,
         zrle_packed_tile({X, Y, Z}, {0, 1, 2, 3, 0, 2, 2, 1, 1, 3}, 5),
         {fbv(X), fbv(Y), fbv(Z), 0, fbv(X), fbv(Z), fbv(Z), fbv(Y), fbv(Y), 0}},
        {"packed_4bit_out_of_range",
         3,
         2,
         zrle_packed_tile({X, Y, Z, X, Y}, {4, 15, 0, 1, 2, 3}, 3),
         {fbv(Y), 0, fbv(X), fbv(Y), fbv(Z), fbv(X)}},
        {"packed_8bit_index_masked_and_out_of_range",
         3,
         2,
         zrle_packed_tile(p20, {0x85, 19, 20, 127, 0, 0xFF}, 3),
         {fbv(p20[5]), fbv(p20[19]), 0, 0, fbv(p20[0]), 0}},
        {"packed_17_entries_use_8_bits",
         2,
         1,
         zrle_packed_tile(p17, {16, 1}, 2),
         {fbv(p17[16]), fbv(p17[1])}},
        // 128 pixels in the first tile: the second run is cut there and the next byte starts the
        // 2 x 2 tile.
        {"plain_rle_run_cut_at_tile_end", 66, 2,
         cat({zrle_plain_rle_tile({{X, 100}, {Y, 200}}), zrle_solid_tile(Z)}),
         areas(66, 2,
               {{0, 0, 64, 1, fbv(X)},
                {0, 1, 36, 1, fbv(X)},
                {36, 1, 28, 1, fbv(Y)},
                {64, 0, 2, 2, fbv(Z)}})},
        {"plain_rle_run_of_5000_in_64x64", 65, 64,
         cat({zrle_plain_rle_tile({{X, 5000}}), zrle_solid_tile(Y)}),
         areas(65, 64, {{0, 0, 64, 64, fbv(X)}, {64, 0, 1, 64, fbv(Y)}})},
        {"run_length_255_255_3_is_514", 64, 64,
         cat({{128}, cpx(X), {255, 255, 3}, cpx(Y), zrle_run_length(3582)}),
         runs({{fbv(X), 514}, {fbv(Y), 3582}})},
        {"palette_rle", 4, 3,
         zrle_palette_rle_tile({X, Y, Z}, {{0, 1}, {1, 5}, {5, 1}, {2, 3}, {7, 2}}),
         runs({{fbv(X), 1}, {fbv(Y), 5}, {0, 1}, {fbv(Z), 3}, {0, 2}})},
        {"palette_rle_one_entry", 4, 3, zrle_palette_rle_tile({X}, {{0, 11}, {1, 1}}),
         runs({{fbv(X), 11}, {0, 1}})},
        {"data_after_the_last_tile_ignored", 3, 3, trailing, std::vector<uint32_t>(9, fbv(X))},
    };
}

class ZrleTileTest : public ::testing::TestWithParam<TileCase> {};

TEST_P(ZrleTileTest, DecodesTiles) {
    const TileCase &c = GetParam();
    ASSERT_EQ(c.px.size(), size_t{c.w} * c.h);
    const Picture before = pattern_picture(FB_W, FB_H);
    const Picture want = with_block(before, X0, Y0, c.w, c.px);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        ZrleStream z;
        const Bytes payload = z.payload(c.data);
        const Decoded d = decode_rect(ENC_ZRLE, payload, before, {X0, Y0, c.w, c.h}, feed);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.damage, "");
        EXPECT_EQ(d.consumed, payload.size());
        EXPECT_EQ(d.pixels.px, want.px);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrleTileTest, ::testing::ValuesIn(tile_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Rectangles on one decoder, as a connection decodes them: the compressed data of each after the
// first is a back-reference into the output of the one before, so it decodes only if the decoder
// kept the stream's dictionary. A rectangle without area draws nothing but still inflates its
// data.
struct StreamCase {
    const char *name;
    uint16_t first_w, first_h;
};

class ZrleStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ZrleStreamTest, LaterRectanglesReferBackIntoEarlierOnes) {
    const StreamCase &c = GetParam();
    const Picture pic = noise_picture(20, 20, 11);
    const Bytes tiles = zrle_tiles_from_picture(pic);
    const Picture before = pattern_picture(FB_W, FB_H);
    Picture want = before;
    if (c.first_w > 0 && c.first_h > 0) {
        // The first rectangle draws the picture only when it has an area.
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) want.set(1 + x, 1 + y, fbv(pic.at(x, y)));
    }
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            want.set(50 + x, 40 + y, fbv(pic.at(x, y)));
            want.set(100 + x, 50 + y, fbv(pic.at(x, y)));
        }
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        ZrleStream z;
        const Bytes first = z.payload(tiles), second = z.payload(tiles), third = z.payload(tiles);
        ASSERT_LT(second.size() * 4, first.size()) << "the second rectangle does not refer back";
        RectDecoder decoder(ENC_ZRLE, before, feed);
        EXPECT_EQ(decoder.decode({1, 1, c.first_w, c.first_h}, first).result, 0);
        EXPECT_EQ(decoder.decode({50, 40, 20, 20}, second).result, 0);
        const Decoded d = decoder.decode({100, 50, 20, 20}, third);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.consumed, third.size());
        EXPECT_EQ(d.damage, "");
        EXPECT_EQ(d.pixels.px, want.px);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrleStreamTest,
                         ::testing::Values(StreamCase{"drawn", 20, 20},
                                           StreamCase{"zero_width", 0, 10},
                                           StreamCase{"zero_height", 10, 0},
                                           StreamCase{"zero_both", 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A new connection starts a new stream: after reset, a back-reference into the last connection's
// data no longer decodes to that picture.
TEST(Zrle, ResetStartsANewStream) {
    const Picture pic = noise_picture(20, 20, 11);
    const Bytes tiles = zrle_tiles_from_picture(pic);
    const Picture before = pattern_picture(FB_W, FB_H);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        ZrleStream old_connection, new_connection;
        RectDecoder decoder(ENC_ZRLE, before, feed);
        ASSERT_EQ(decoder.decode({0, 0, 20, 20}, old_connection.payload(tiles)).result, 0);
        decoder.reset();
        const Bytes fresh = new_connection.payload(tiles);
        const Decoded d = decoder.decode({30, 30, 20, 20}, fresh);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.pixels.crop(30, 30, 20, 20).px, d.pixels.crop(0, 0, 20, 20).px);
    }
}

// Tile data that deflate compresses as far as it can go (zero bytes over and over: the raw tiles
// of a black rectangle) still inflate whole: the room a rectangle's data are given follows from
// their compressed length, so it must hold the most that any deflate data of that length can make.
TEST(Zrle, DataDeflatedAsFarAsItGoesInflateWhole) {
    constexpr uint16_t W = 1024, H = 1024;
    Bytes tiles;
    for (int ty = 0; ty < H; ty += 64)
        for (int tx = 0; tx < W; tx += 64)
            append(tiles, zrle_raw_tile(std::vector<uint32_t>(64 * 64, 0)));
    ZrleStream z;
    const Bytes payload = z.payload(tiles);
    // The case is only worth its name if it comes close to deflate's limit of 1032 to 1.
    ASSERT_GT(tiles.size(), (payload.size() - 4) * 1020);
    const Picture before = pattern_picture(W, H);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        const Decoded d = decode_rect(ENC_ZRLE, payload, before, {0, 0, W, H}, feed);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.consumed, payload.size());
        EXPECT_EQ(d.pixels.px, std::vector<uint32_t>(size_t{W} * H, fbv(0)));
    }
}

// Compressed data of exactly `length` bytes: the tiles, then stored blocks that add (almost)
// nothing to the output, so that any length above the tiles' own can be reached.
Bytes padded_zlib(ZrleStream &z, const Bytes &tiles, uint32_t length) {
    Bytes out = z.compress(tiles);
    const size_t pad = length - out.size();
    const size_t extra = pad % 5;  // one stored block carrying `extra` bytes of output
    out.insert(out.end(),
               {0x00, static_cast<uint8_t>(extra), 0x00, static_cast<uint8_t>(~extra), 0xFF});
    out.insert(out.end(), extra, 0x5A);
    for (size_t i = 0; i < (pad - 5 - extra) / 5; ++i)
        out.insert(out.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
    return out;
}

struct LengthCase {
    const char *name;
    uint32_t length;
    bool accepted;
};

class ZrleLengthTest : public ::testing::TestWithParam<LengthCase> {};

// A complete, valid payload of the given length; only the limit decides. A refused length is
// all the decoder reads.
TEST_P(ZrleLengthTest, LengthLimit) {
    const LengthCase &c = GetParam();
    const Picture before = pattern_picture(FB_W, FB_H);
    ZrleStream z;
    const Bytes data = c.length == 0 ? Bytes{} : padded_zlib(z, zrle_solid_tile(X), c.length);
    ASSERT_EQ(data.size(), c.length);
    const Bytes payload = zrle_payload_raw(c.length, data);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        const Decoded d = decode_rect(ENC_ZRLE, payload, before, {0, 0, 8, 8}, feed);
        EXPECT_EQ(d.error, "");
        if (c.accepted) {
            ASSERT_EQ(d.result, 0);
            EXPECT_EQ(d.consumed, payload.size());
            EXPECT_EQ(d.pixels.crop(0, 0, 8, 8).px, std::vector<uint32_t>(64, fbv(X)));
        } else {
            EXPECT_EQ(d.result, -1);
            EXPECT_EQ(d.consumed, 4u);
            EXPECT_EQ(d.pixels.px, before.px);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrleLengthTest,
                         ::testing::Values(LengthCase{"zero", 0, false},
                                           LengthCase{"one_below_limit", 16777215, true},
                                           LengthCase{"at_limit_16777216", 16777216, true},
                                           LengthCase{"above_limit_16777217", 16777217, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ShortCase {
    const char *name;
    uint16_t w, h;
    Bytes data;
};

class ZrleShortDataTest : public ::testing::TestWithParam<ShortCase> {};

// The inflated data end inside a tile: the rectangle fails, having read all its payload.
TEST_P(ZrleShortDataTest, FailsTheRectangle) {
    const ShortCase &c = GetParam();
    const Picture before = pattern_picture(FB_W, FB_H);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        ZrleStream z;
        const Bytes payload = z.payload(c.data);
        const Decoded d = decode_rect(ENC_ZRLE, payload, before, {0, 0, c.w, c.h}, feed);
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.consumed, payload.size());
        EXPECT_EQ(d.damage, "");
    }
}

Bytes without_last(Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZrleShortDataTest,
    ::testing::Values(
        ShortCase{"no_data", 4, 4, {}}, ShortCase{"in_palette", 4, 4, {3, 1, 2, 3, 4, 5, 6, 7, 8}},
        ShortCase{"in_raw_pixel", 4, 4,
                  without_last(zrle_raw_tile(std::vector<uint32_t>(16, X)), 1)},
        ShortCase{"in_packed_rows", 4, 4,
                  without_last(zrle_packed_tile({X, Y}, std::vector<uint8_t>(16, 1), 4), 1)},
        ShortCase{"in_plain_rle_pixel", 4, 4, {128, 1, 2, 3, 5, 7, 7}},
        ShortCase{"in_run_length", 4, 4, {128, 1, 2, 3, 255}},
        ShortCase{"palette_rle_index_missing", 4, 4, {129, 1, 2, 3, 0x80, 3}},
        ShortCase{"palette_rle_run_length_missing", 4, 4, {130, 1, 2, 3, 4, 5, 6, 0x81}},
        ShortCase{"last_tile_missing", 65, 4, zrle_solid_tile(X)}),
    [](const auto &info) { return std::string(info.param.name); });

// The compressed data end halfway (the connection's bytes ran out): nothing is drawn, and all
// there was is consumed.
TEST(Zrle, PayloadCutShort) {
    const Picture before = pattern_picture(FB_W, FB_H);
    ZrleStream z;
    Bytes payload = z.payload(zrle_tiles_from_picture(noise_picture(64, 64, 1)));
    ASSERT_GT(payload.size(), 1000u);
    payload.resize(payload.size() / 2);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        const Decoded d = decode_rect(ENC_ZRLE, payload, before, {0, 0, 64, 64}, feed);
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(d.consumed, payload.size());
        EXPECT_EQ(d.pixels.px, before.px);
    }
}

}  // namespace
