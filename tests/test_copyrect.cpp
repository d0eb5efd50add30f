// CopyRect decoded from memory: overlapping copies in every direction, and the source area tested
// against the target's exact edges (the destination is the framing's to test, see
// test_rect_bounds.cpp).
#include <gtest/gtest.h>

#include "rect_decode.h"

namespace {

using namespace vt;

constexpr int FB_W = 40, FB_H = 30;

struct CopyCase {
    const char *name;
    uint16_t sx, sy, dx, dy, w, h;
    bool accepted;
};

// The picture a correct copy leaves: the destination shows the source as it was before.
Picture copied(const Picture &before, const CopyCase &c) {
    Picture out = before;
    for (int r = 0; r < c.h; ++r)
        for (int col = 0; col < c.w; ++col)
            out.set(c.dx + col, c.dy + r, before.at(c.sx + col, c.sy + r));
    return out;
}

class CopyRectTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyRectTest, CopiesOrRefuses) {
    const CopyCase &c = GetParam();
    const Picture before = pattern_picture(FB_W, FB_H);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        const Decoded d = decode_rect(ENC_COPYRECT, copyrect_payload(c.sx, c.sy), before,
                                      {c.dx, c.dy, c.w, c.h}, feed);
        EXPECT_EQ(d.damage, "");
        EXPECT_EQ(d.consumed, 4u);
        EXPECT_EQ(d.error, "");
        if (c.accepted) {
            EXPECT_EQ(d.result, 0);
            EXPECT_EQ(d.pixels.px, copied(before, c).px);
        } else {
            EXPECT_EQ(d.result, -1);
            EXPECT_EQ(d.pixels.px, before.px) << "a refused copy wrote pixels";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyRectTest,
    ::testing::Values(
        // Overlapping areas: one row down, one row up, and along one row both ways.
        CopyCase{"down_one_row", 0, 0, 0, 1, 10, 5, true},
        CopyCase{"up_one_row", 0, 1, 0, 0, 10, 5, true},
        CopyCase{"right_within_rows", 0, 3, 1, 3, 20, 4, true},
        CopyCase{"left_within_rows", 1, 3, 0, 3, 20, 4, true},
        CopyCase{"diagonal_down_right", 2, 2, 5, 4, 12, 9, true},
        CopyCase{"whole_framebuffer_onto_itself", 0, 0, 0, 0, FB_W, FB_H, true},
        // Areas ending exactly at an edge, and one pixel beyond.
        CopyCase{"dest_at_right_edge", 0, 0, FB_W - 10, 0, 10, 2, true},
        CopyCase{"dest_at_bottom_edge", 0, 0, 0, FB_H - 4, 3, 4, true},
        CopyCase{"source_at_right_edge", FB_W - 10, 5, 0, 0, 10, 2, true},
        CopyCase{"source_past_right_edge", FB_W - 9, 5, 0, 0, 10, 2, false},
        CopyCase{"source_at_bottom_edge", 0, FB_H - 4, 5, 0, 3, 4, true},
        CopyCase{"source_past_bottom_edge", 0, FB_H - 3, 5, 0, 3, 4, false},
        // 16-bit positions do not wrap around.
        CopyCase{"source_x_near_65535", 65535, 0, 0, 0, 2, 2, false},
        CopyCase{"source_y_near_65535", 0, 65535, 0, 0, 2, 2, false},
        CopyCase{"zero_height", 3, 3, 7, 7, 10, 0, true},
        CopyCase{"zero_height_source_outside", 50, 3, 7, 7, 10, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The source position cut short: nothing is copied, and what there was is consumed.
TEST(CopyRect, SourcePositionCutShort) {
    const Picture before = pattern_picture(FB_W, FB_H);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        for (size_t keep = 0; keep < 4; ++keep) {
            Bytes payload = copyrect_payload(0, 0);
            payload.resize(keep);
            const Decoded d = decode_rect(ENC_COPYRECT, payload, before, {1, 1, 5, 5}, feed);
            EXPECT_EQ(d.result, -1) << keep;
            EXPECT_EQ(d.consumed, keep);
            EXPECT_EQ(d.pixels.px, before.px) << keep;
        }
    }
}

}  // namespace
