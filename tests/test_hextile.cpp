// Hextile decoded from memory: tile order, the colours carried from tile to tile, subrectangles
// clipped to their own tile, the two-colour tiles at every vector level, and a tile cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cpu_limit.h"
#include "rect_decode.h"

namespace {

using namespace vt;

constexpr int FB_W = 48, FB_H = 40;
constexpr uint32_t A = 0x00100000, B = 0x00002000, C = 0x00000030, D = 0x00404040;

// Six tiles of a 40 x 20 rectangle, sizes 16x16, 16x16, 8x16, 16x4, 16x4, 8x4, all raw: a walk in
// another order or with other tile sizes would put the pixels elsewhere.
TEST(Hextile, TilesOfA40x20RectangleInRowOrder) {
    const Picture before = pattern_picture(FB_W, FB_H);
    const int x0 = 5, y0 = 3;
    Picture pic = pattern_picture(40, 20, 99);
    std::vector<HextileTile> tiles;
    const int sizes[6][4] = {{0, 0, 16, 16}, {16, 0, 16, 16}, {32, 0, 8, 16},
                             {0, 16, 16, 4}, {16, 16, 16, 4}, {32, 16, 8, 4}};
    for (const auto &t : sizes) {
        HextileTile tile;
        tile.subenc = HT_RAW;
        tile.raw = pic.crop(t[0], t[1], t[2], t[3]).px;
        tiles.push_back(tile);
    }
    Picture want = before;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) want.set(x0 + x, y0 + y, pic.at(x, y));
    const Bytes payload = hextile_tiles(tiles);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        const Decoded d = decode_rect(ENC_HEXTILE, payload, before, {x0, y0, 40, 20}, feed);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.damage, "");
        EXPECT_EQ(d.consumed, payload.size());
        EXPECT_EQ(d.pixels.px, want.px);
    }
}

struct Fill {
    int x, y, w, h;
    uint32_t colour;
};

struct TileCase {
    const char *name;
    uint16_t x, y, w, h;
    std::vector<HextileTile> tiles;
    std::vector<Fill> painted;  // expected change to the target, applied in order
};

HextileTile solid(uint8_t subenc, uint32_t bg = 0) {
    return {subenc, bg, 0, {}, {}};
}
HextileTile raw_tile(int n, uint32_t colour) {
    return {HT_RAW, 0, 0, {}, std::vector<uint32_t>(n, colour)};
}
HextileTile subrects(uint8_t subenc, uint32_t bg, uint32_t fg, std::vector<HextileSubrect> s) {
    return {static_cast<uint8_t>(subenc | HT_ANY_SUBRECTS), bg, fg, std::move(s), {}};
}

class HextileTileTest : public ::testing::TestWithParam<TileCase> {};

TEST_P(HextileTileTest, Paints) {
    const TileCase &c = GetParam();
    const Picture before = pattern_picture(FB_W, FB_H);
    Picture want = before;
    for (const Fill &f : c.painted) want.fill(f.x, f.y, f.w, f.h, f.colour);
    const Bytes payload = hextile_tiles(c.tiles);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        const Decoded d = decode_rect(ENC_HEXTILE, payload, before, {c.x, c.y, c.w, c.h}, feed);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.damage, "");
        EXPECT_EQ(d.consumed, payload.size());
        EXPECT_EQ(d.pixels.px, want.px);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HextileTileTest,
    ::testing::Values(
        TileCase{"first_tile_without_background_is_black",
                 0,
                 0,
                 16,
                 16,
                 {solid(0)},
                 {{0, 0, 16, 16, 0}}},
        TileCase{"background_carried_to_next_tile",
                 0,
                 0,
                 32,
                 16,
                 {solid(HT_BG, A), solid(0)},
                 {{0, 0, 32, 16, A}}},
        TileCase{"raw_tile_keeps_background",
                 0,
                 0,
                 48,
                 16,
                 {solid(HT_BG, A), raw_tile(256, C), solid(0)},
                 {{0, 0, 16, 16, A}, {16, 0, 16, 16, C}, {32, 0, 16, 16, A}}},
        TileCase{
            "raw_bit_ignores_other_bits",
            0,
            0,
            48,
            16,
            {solid(HT_BG, A),
             {HT_RAW | HT_BG | HT_FG | HT_ANY_SUBRECTS, B, B, {}, std::vector<uint32_t>(256, C)},
             solid(0)},
            {{0, 0, 16, 16, A}, {16, 0, 16, 16, C}, {32, 0, 16, 16, A}}},
        TileCase{"colours_carried_to_the_next_row_of_tiles",
                 0,
                 0,
                 16,
                 32,
                 {subrects(HT_BG | HT_FG, A, B, {hextile_subrect(0, 0, 1, 1)}),
                  subrects(0, 0, 0, {hextile_subrect(2, 3, 1, 1)})},
                 {{0, 0, 16, 32, A}, {0, 0, 1, 1, B}, {2, 19, 1, 1, B}}},
        TileCase{"subrect_offset_by_its_tile",
                 3,
                 2,
                 32,
                 16,
                 {solid(HT_BG, A), subrects(HT_FG, 0, B, {hextile_subrect(2, 3, 4, 2)})},
                 {{3, 2, 32, 16, A}, {21, 5, 4, 2, B}}},
        TileCase{"coloured_subrects_leave_foreground",
                 0,
                 0,
                 48,
                 16,
                 {subrects(HT_BG | HT_FG, A, B, {}),
                  subrects(HT_COLOURED, 0, 0,
                           {hextile_subrect(0, 0, 2, 2, C), hextile_subrect(4, 4, 1, 1, D)}),
                  subrects(0, 0, 0, {hextile_subrect(3, 3, 1, 1)})},
                 {{0, 0, 48, 16, A}, {16, 0, 2, 2, C}, {20, 4, 1, 1, D}, {35, 3, 1, 1, B}}},
        // x 15, width 4 (0xF0 / 0x30): only column 15 of a 16-wide tile; nothing in an 8-wide one.
        // The columns right of each tile lie outside the rectangle, so spilling would show.
        TileCase{"subrect_cut_at_right_of_16_wide_tile",
                 0,
                 0,
                 16,
                 16,
                 {{HT_BG | HT_FG | HT_ANY_SUBRECTS, A, B, {{0xF0, 0x30}}, {}}},
                 {{0, 0, 16, 16, A}, {15, 0, 1, 1, B}}},
        TileCase{"subrect_outside_8_wide_tile_paints_nothing",
                 0,
                 0,
                 24,
                 16,
                 {solid(HT_BG, A), {HT_FG | HT_ANY_SUBRECTS, 0, B, {{0xF0, 0x30}}, {}}},
                 {{0, 0, 24, 16, A}}},
        TileCase{"subrect_cut_at_bottom_of_tile",
                 0,
                 0,
                 16,
                 16,
                 {{HT_BG | HT_FG | HT_ANY_SUBRECTS, A, B, {{0x0F, 0x03}}, {}}},
                 {{0, 0, 16, 16, A}, {0, 15, 1, 1, B}}},
        TileCase{
            "subrect_cut_in_4_high_last_row",
            0,
            0,
            16,
            20,
            {solid(HT_BG, A), {HT_FG | HT_ANY_SUBRECTS, 0, B, {hextile_subrect(1, 2, 3, 8)}, {}}},
            {{0, 0, 16, 20, A}, {1, 18, 3, 2, B}}},
        // A two-colour tile at the target's right edge: its subrectangle spills past the tile.
        TileCase{"subrect_cut_at_the_targets_right_edge",
                 FB_W - 16,
                 0,
                 16,
                 16,
                 {{HT_BG | HT_FG | HT_ANY_SUBRECTS, A, B, {hextile_subrect(12, 0, 8, 2)}, {}}},
                 {{FB_W - 16, 0, 16, 16, A}, {FB_W - 4, 0, 4, 2, B}}},
        TileCase{"zero_area_reads_no_tiles", 4, 4, 0, 16, {}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

uint32_t colour(std::mt19937 &rng) {
    return static_cast<uint32_t>(rng()) & 0xFFFFFF;
}

// Tiles of background and foreground subrectangles at random places, mostly 1 to 4 pixels each
// way (text) and some of any size, overlapping and running past their tile (whose last row is 8
// high), against painting each one in turn: eight rectangles at each vector level the CPU has.
TEST(Hextile, ForegroundSubrectsMatchPaintingEachInTurn) {
    for (cpu_level level : ALL_CPU_LEVELS) {
        SCOPED_TRACE(level);
        CpuLimit limit(level);
        Picture want = pattern_picture(FB_W, FB_H);
        RectDecoder decoder(ENC_HEXTILE, want);
        std::mt19937 rng(7);
        for (int update = 0; update < 8; ++update) {
            std::vector<HextileTile> tiles;
            for (int ty = 0; ty < FB_H; ty += 16) {
                const int th = FB_H - ty < 16 ? FB_H - ty : 16;
                for (int tx = 0; tx < FB_W; tx += 16) {
                    HextileTile t{
                        HT_BG | HT_FG | HT_ANY_SUBRECTS, colour(rng), colour(rng), {}, {}};
                    want.fill(tx, ty, 16, th, t.bg);
                    const int count = static_cast<int>(rng() % 24);
                    for (int i = 0; i < count; ++i) {
                        const auto xy = static_cast<uint8_t>(rng());
                        auto wh = static_cast<uint8_t>(rng());
                        if (rng() % 8 != 0) wh &= 0x33;
                        t.subrects.push_back({xy, wh});
                        const int sx = xy >> 4, sy = xy & 15;
                        const int sw = std::min((wh >> 4) + 1, 16 - sx),
                                  sh = std::min((wh & 15) + 1, th - sy);
                        if (sh > 0) want.fill(tx + sx, ty + sy, sw, sh, t.fg);
                    }
                    tiles.push_back(t);
                }
            }
            const Decoded d = decoder.decode({0, 0, FB_W, FB_H}, hextile_tiles(tiles));
            ASSERT_EQ(d.result, 0);
            ASSERT_EQ(d.damage, "");
            ASSERT_EQ(d.pixels.px, want.px) << "rectangle " << update;
        }
    }
}

// A tile that announces three subrectangles but brings one: its background and that one are
// painted, and the rectangle fails having read all there was.
TEST(Hextile, TileCutShort) {
    const Picture before = pattern_picture(FB_W, FB_H);
    Picture want = before;
    want.fill(0, 0, 16, 16, A);
    want.fill(0, 0, 2, 2, B);
    for (const uint8_t subenc :
         {HT_BG | HT_FG | HT_ANY_SUBRECTS, HT_BG | HT_ANY_SUBRECTS | HT_COLOURED}) {
        Bytes tile = hextile_tile({subenc, A, B, {hextile_subrect(0, 0, 2, 2, B)}, {}});
        tile[subenc & HT_FG ? 9 : 5] = 3;
        for (const Feed &feed : ALL_FEEDS) {
            SCOPED_TRACE(feed.name);
            const Decoded d = decode_rect(ENC_HEXTILE, tile, before, {0, 0, 16, 16}, feed);
            EXPECT_EQ(d.result, -1);
            EXPECT_EQ(d.consumed, tile.size());
            EXPECT_EQ(d.pixels.px, want.px) << "subencoding " << int{subenc};
        }
    }
}

}  // namespace
