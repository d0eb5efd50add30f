// ZRLE tiles at the widths where the decoder's vector loops start and stop (chunks of 16 and 32
// packed pixels, 4 and 8 raw ones, then the rest of the row), for packed indices of 1, 2 and 4
// bits and raw compact pixels, checked pixel by pixel against what the tile data say at every
// vector level, the widest down to the scalar code.
#include <gtest/gtest.h>

#include <random>

#include "cpu_limit.h"
#include "rect_decode.h"

namespace {

using namespace vt;

constexpr int FB_W = 200, FB_H = 140;
constexpr uint16_t X0 = 3, Y0 = 2;

struct FastCase {
    const char *name;
    int palette_size;  // 0: raw tiles
    uint16_t w, h;
};

int bits_for(int n) {
    return n == 2 ? 1 : n <= 4 ? 2 : 4;
}

// The rectangle's tiles (64 x 64, rows from the top) and the target values they stand for.
struct Encoded {
    Bytes data;
    Picture want;
};

Encoded encode(const FastCase &c, uint32_t seed) {
    std::mt19937 rng(seed);
    Encoded e{{}, Picture(c.w, c.h)};
    for (int ty = 0; ty < c.h; ty += 64)
        for (int tx = 0; tx < c.w; tx += 64) {
            const int tw = std::min(64, c.w - tx), th = std::min(64, c.h - ty);
            std::vector<uint32_t> colours;
            if (c.palette_size == 0) {
                for (int i = 0; i < tw * th; ++i) colours.push_back(rng() & 0xFFFFFF);
                append(e.data, zrle_raw_tile(colours));
                for (int i = 0; i < tw * th; ++i)
                    e.want.set(tx + i % tw, ty + i / tw, cpixel_value(colours[i]));
                continue;
            }
            for (int i = 0; i < c.palette_size; ++i) colours.push_back(rng() & 0xFFFFFF);
            // Every index the width can carry, those past the palette too (they read as 0).
            std::vector<uint8_t> indices;
            for (int i = 0; i < tw * th; ++i)
                indices.push_back(static_cast<uint8_t>(rng() % (1u << bits_for(c.palette_size))));
            append(e.data, zrle_packed_tile(colours, indices, tw));
            for (int i = 0; i < tw * th; ++i)
                e.want.set(tx + i % tw, ty + i / tw,
                           indices[i] < colours.size() ? cpixel_value(colours[indices[i]]) : 0);
        }
    return e;
}

class ZrleFastPathTest : public ::testing::TestWithParam<FastCase> {};

TEST_P(ZrleFastPathTest, DecodesEveryPixel) {
    const FastCase &c = GetParam();
    const Encoded e = encode(c, 1000u + c.w * 7u + c.h + static_cast<uint32_t>(c.palette_size));
    const Picture before = pattern_picture(FB_W, FB_H);
    Picture want = before;
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) want.set(X0 + x, Y0 + y, e.want.at(x, y));
    ZrleStream z;
    const Bytes payload = z.payload(e.data);
    for (cpu_level level : ALL_CPU_LEVELS) {
        SCOPED_TRACE(level);
        CpuLimit limit(level);
        const Decoded d = decode_rect(ENC_ZRLE, payload, before, {X0, Y0, c.w, c.h});
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.damage, "");
        for (int y = 0; y < FB_H; ++y)
            for (int x = 0; x < FB_W; ++x)
                ASSERT_EQ(d.pixels.at(x, y), want.at(x, y)) << x << "," << y;
    }
}

std::vector<FastCase> fast_cases() {
    std::vector<FastCase> out;
    const struct {
        const char *kind;
        int n;
    } kinds[] = {{"raw", 0},   {"bits1", 2},      {"bits2_of_3", 3},
                 {"bits2", 4}, {"bits4_of_5", 5}, {"bits4_of_16", 16}};
    // Widths around the 16- and 32-pixel chunks; 100 and 130 add narrower tiles to the right.
    const struct {
        const char *name;
        uint16_t w, h;
    } sizes[] = {{"w15", 15, 3},  {"w16", 16, 3},   {"w17", 17, 2},  {"w31", 31, 2},
                 {"w32", 32, 3},  {"w33", 33, 2},   {"w48", 48, 2},  {"w63", 63, 2},
                 {"w64", 64, 66}, {"w100", 100, 5}, {"w130", 130, 3}};
    static std::vector<std::string> names;
    names.reserve(std::size(kinds) * std::size(sizes));
    for (const auto &k : kinds)
        for (const auto &sz : sizes) {
            names.push_back(std::string(k.kind) + "_" + sz.name);
            out.push_back({names.back().c_str(), k.n, sz.w, sz.h});
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrleFastPathTest, ::testing::ValuesIn(fast_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Tile data cut short inside a 64 x 64 tile: at the end of a whole row, inside a row, and at
// the last byte. The rectangle fails at every vector level, with the rows whose data came drawn
// and none past them.
struct CutCase {
    const char *name;
    int palette_size;
    int cut_rows;   // whole rows left
    int cut_extra;  // bytes of the next row left
};

class ZrleFastPathCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(ZrleFastPathCutTest, FailsTheRectangle) {
    const CutCase &c = GetParam();
    Encoded e = encode({c.name, c.palette_size, 64, 64}, 5);
    const size_t header = 1 + 3 * static_cast<size_t>(c.palette_size);
    const size_t row_size = c.palette_size == 0 ? 64 * 3 : 64 * bits_for(c.palette_size) / 8;
    const size_t keep = header + row_size * c.cut_rows + c.cut_extra;
    ASSERT_LT(keep, e.data.size());
    e.data.resize(keep);
    ZrleStream z;
    const Bytes payload = z.payload(e.data);
    const Picture before = pattern_picture(FB_W, FB_H);
    for (cpu_level level : ALL_CPU_LEVELS) {
        SCOPED_TRACE(level);
        CpuLimit limit(level);
        const Decoded d = decode_rect(ENC_ZRLE, payload, before, {0, 0, 64, 64});
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(d.consumed, payload.size());
        EXPECT_EQ(d.damage, "");
        EXPECT_EQ(d.pixels.crop(0, 0, 64, c.cut_rows).px, e.want.crop(0, 0, 64, c.cut_rows).px);
        EXPECT_EQ(d.pixels.crop(0, c.cut_rows + 1, 64, 63 - c.cut_rows).px,
                  before.crop(0, c.cut_rows + 1, 64, 63 - c.cut_rows).px);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrleFastPathCutTest,
                         ::testing::Values(CutCase{"bits1_at_row_end", 2, 10, 0},
                                           CutCase{"bits2_inside_row", 4, 20, 7},
                                           CutCase{"bits4_at_row_end", 16, 63, 0},
                                           CutCase{"bits4_last_byte", 16, 63, 31},
                                           CutCase{"raw_at_row_end", 0, 30, 0},
                                           CutCase{"raw_inside_row", 0, 63, 190}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
