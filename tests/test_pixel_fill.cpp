// The block fill behind RRE, Hextile and ZRLE solid areas: each width class (three stores, quads,
// whole tiles, the library fill) paints exactly its block and nothing next to it.
#include <gtest/gtest.h>

#include <vector>

#include "decoders/pixel_fill.h"

namespace {

constexpr size_t PITCH = 96, ROWS = 8;
constexpr uint32_t GUARD = 0xDEADBEEF, PAINT = 0x00123456;

struct BlockCase {
    size_t x, y, w, h;
};

class FillBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(FillBlockTest, PaintsTheBlockAndNothingElse) {
    const BlockCase &b = GetParam();
    std::vector<uint32_t> fb(PITCH * ROWS, GUARD);
    fill_block(fb.data() + b.y * PITCH + b.x, PITCH, b.w, b.h, PAINT);
    for (size_t y = 0; y < ROWS; ++y)
        for (size_t x = 0; x < PITCH; ++x) {
            bool inside = x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h;
            ASSERT_EQ(fb[y * PITCH + x], inside ? PAINT : GUARD) << "pixel " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Widths, FillBlockTest,
                         ::testing::Values(BlockCase{1, 1, 0, 3}, BlockCase{1, 1, 3, 0},
                                           BlockCase{1, 1, 1, 1}, BlockCase{2, 1, 2, 2},
                                           BlockCase{3, 2, 3, 5}, BlockCase{1, 1, 4, 1},
                                           BlockCase{5, 1, 7, 3}, BlockCase{1, 0, 16, 8},
                                           BlockCase{2, 1, 15, 2}, BlockCase{3, 1, 17, 4},
                                           BlockCase{1, 1, 31, 3}, BlockCase{1, 1, 32, 3},
                                           BlockCase{7, 2, 33, 1}, BlockCase{9, 1, 70, 6},
                                           BlockCase{0, 0, PITCH, ROWS}));

}  // namespace
