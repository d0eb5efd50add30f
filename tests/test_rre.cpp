// RRE decoded from memory: the subrectangle count limit, the background fill, subrectangles that
// reach past their rectangle (painted) or past the target (cut), and a payload cut short.
#include <gtest/gtest.h>

#include "rect_decode.h"

namespace {

using namespace vt;

// Decodes RRE payloads straight from memory onto a patterned 40x30 picture and compares the result
// with a copy painted by Picture::fill. Drawing cases list the expected fills, and the other tests
// cover payloads that end early and counts above the rectangle's area. Each payload is decoded
// once for every entry in ALL_FEEDS, and the outcome has to be the same. Besides the pixels, the
// tests check how many bytes the decoder consumed.
constexpr int FB_W = 40, FB_H = 30;
constexpr uint32_t BG = 0x00102030, RED = 0x00400000, GREEN = 0x00004000;

// In coordinates of the target, already cut to its edges, whereas a subrectangle in a payload is
// placed relative to its rectangle.
struct Fill {
    int x, y, w, h;
    uint32_t colour;
};

struct RreCase {
    const char *name;
    uint16_t x, y, w, h;
    Bytes payload;
    std::vector<Fill> painted;  // the expected change to the target, in order
};

// One subrectangle for each pixel, row by row, which is the largest count a w by h rectangle may
// announce. The colour encodes the position, so a misplaced pixel shows: x 3, y 2 gets 0x00020003.
Bytes one_pixel_subrects(int w, int h) {
    std::vector<RreSubrect> subs;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            subs.push_back({static_cast<uint32_t>(0x00010000 * y + x), static_cast<uint16_t>(x),
                            static_cast<uint16_t>(y), 1, 1});
    return rre_payload(BG, subs);
}

// The fills that match one_pixel_subrects, with the same colours moved by the rectangle's corner:
// for a rectangle at (2, 2), pixel (3, 2) is expected at (5, 4).
std::vector<Fill> one_pixel_fills(int x0, int y0, int w, int h) {
    std::vector<Fill> f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.push_back({x0 + x, y0 + y, 1, 1, static_cast<uint32_t>(0x00010000 * y + x)});
    return f;
}

class RreDrawTest : public ::testing::TestWithParam<RreCase> {};

TEST_P(RreDrawTest, PaintsBackgroundThenSubrects) {
    const RreCase &c = GetParam();
    const Picture before = pattern_picture(FB_W, FB_H);
    Picture want = before;
    // The order counts, as later fills cover earlier ones just as later subrectangles do.
    for (const Fill &f : c.painted) want.fill(f.x, f.y, f.w, f.h, f.colour);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        const Decoded d = decode_rect(ENC_RRE, c.payload, before, {c.x, c.y, c.w, c.h}, feed);
        ASSERT_EQ(d.result, 0) << d.error;
        EXPECT_EQ(d.damage, "");
        // The whole payload must be read even when parts of it paint nothing; bytes left over
        // would be taken for the start of whatever follows in a stream.
        EXPECT_EQ(d.consumed, c.payload.size());
        EXPECT_EQ(d.pixels.px, want.px);
    }
}

// Expected fills add the rectangle's corner to the subrectangle's: {RED, 1, 1, 5, 3} in a
// rectangle at (3, 4) becomes {4, 5, 5, 3, RED}. Cut ones keep what fits: from x 30 + 4 = 34 only
// 6 of 20 columns remain before 40, and from y 20 + 5 = 25 only 5 rows before 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, RreDrawTest,
    ::testing::Values(
        RreCase{"background_only", 3, 4, 10, 6, rre_payload(BG, {}), {{3, 4, 10, 6, BG}}},
        RreCase{"later_subrects_paint_over_earlier",
                3,
                4,
                10,
                6,
                rre_payload(BG, {{RED, 1, 1, 5, 3}, {GREEN, 2, 2, 1, 1}}),
                {{3, 4, 10, 6, BG}, {4, 5, 5, 3, RED}, {5, 6, 1, 1, GREEN}}},
        RreCase{"zero_size_subrects_paint_nothing",
                3,
                4,
                10,
                6,
                rre_payload(BG, {{RED, 1, 1, 0, 3}, {RED, 1, 1, 3, 0}}),
                {{3, 4, 10, 6, BG}}},
        // Clipped to the target, not to the enclosing rectangle.
        RreCase{"past_its_rectangle_painted_in_full",
                4,
                4,
                8,
                8,
                rre_payload(BG, {{RED, 6, 6, 10, 10}}),
                {{4, 4, 8, 8, BG}, {10, 10, 10, 10, RED}}},
        RreCase{"past_right_edge_cut",
                30,
                4,
                8,
                8,
                rre_payload(BG, {{RED, 4, 0, 20, 3}}),
                {{30, 4, 8, 8, BG}, {34, 4, 6, 3, RED}}},
        RreCase{"past_bottom_edge_cut",
                4,
                20,
                8,
                8,
                rre_payload(BG, {{RED, 1, 5, 2, 65535}}),
                {{4, 20, 8, 8, BG}, {5, 25, 2, 5, RED}}},
        RreCase{"starting_beyond_the_target_paints_nothing",
                4,
                4,
                8,
                8,
                rre_payload(BG, {{RED, 60000, 1, 5, 5}, {RED, 1, 60000, 5, 5}}),
                {{4, 4, 8, 8, BG}}},
        RreCase{"count_equal_to_area", 2, 2, 16, 16, one_pixel_subrects(16, 16),
                one_pixel_fills(2, 2, 16, 16)},
        RreCase{"zero_area_with_no_subrects", 5, 5, 0, 7, rre_payload(BG, {}), {}},
        // The lowest subrectangles first and one from top to bottom last: each is drawn over the
        // background, never under it.
        RreCase{
            "bottom_subrects_before_top_ones",
            3,
            1,
            10,
            28,
            rre_payload(BG, {{RED, 1, 22, 3, 6}, {GREEN, 2, 1, 2, 2}, {GREEN, 6, 0, 2, 28}}),
            {{3, 1, 10, 28, BG}, {4, 23, 3, 6, RED}, {5, 2, 2, 2, GREEN}, {9, 1, 2, 28, GREEN}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Three subrectangles announced, then the payload ends inside the second (or right after the
// first): the whole background and the one subrectangle read are drawn, and the rectangle fails.
TEST(Rre, CutShortLeavesItsBackgroundAndTheSubrectsRead) {
    const Picture before = pattern_picture(FB_W, FB_H);
    Picture want = before;
    want.fill(4, 2, 12, 26, BG);
    // The subrectangle at (2, 1) within the rectangle at (4, 2).
    want.fill(6, 3, 3, 2, RED);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        // A subrectangle takes 12 bytes: a 4-byte colour and four 2-byte numbers. With 0 the
        // payload ends on the boundary after the first; with 5 it ends one byte into the second's
        // position.
        for (size_t of_second : {0, 5}) {
            Bytes payload = rre_header(3, BG);
            append(payload, rre_subrect({RED, 2, 1, 3, 2}));
            // It would cover the whole rectangle, so drawing it from incomplete data could not go
            // unnoticed.
            const Bytes second = rre_subrect({GREEN, 0, 0, 12, 26});
            payload.insert(payload.end(), second.begin(), second.begin() + of_second);
            const Decoded d = decode_rect(ENC_RRE, payload, before, {4, 2, 12, 26}, feed);
            EXPECT_EQ(d.result, -1);
            // A payload cut short leaves no text of the decoder's own, unlike a count that is too
            // large.
            EXPECT_EQ(d.error, "");
            // The bytes of the incomplete subrectangle count as consumed too: 20 in the first
            // round, 25 in the second.
            EXPECT_EQ(d.consumed, payload.size());
            EXPECT_EQ(d.pixels.px, want.px) << of_second << " bytes of the second";
        }
    }
}

// The count is refused when it exceeds w * h, so 16x16 allows 256 and not 257, and a rectangle
// with no area allows none.
struct CountCase {
    const char *name;
    uint16_t w, h;
    uint32_t count;
};

class RreCountTest : public ::testing::TestWithParam<CountCase> {};

// A subrectangle follows the header: a decoder that went on to read it would show in the bytes
// consumed and in the pixels.
TEST_P(RreCountTest, RefusedBeforeAnySubrectIsRead) {
    const CountCase &c = GetParam();
    const Picture before = pattern_picture(FB_W, FB_H);
    Bytes payload = rre_header(c.count, BG);
    append(payload, rre_subrect({RED, 0, 0, 1, 1}));
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        const Decoded d = decode_rect(ENC_RRE, payload, before, {1, 1, c.w, c.h}, feed);
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(d.error, "RRE subrect count too large");
        // Just the header: 4 bytes of count and 4 of background colour. Reading the subrectangle
        // as well would make it 20.
        EXPECT_EQ(d.consumed, 8u);
        // The count has to be checked before the background fill, since a refused rectangle must
        // leave the target as it was.
        EXPECT_EQ(d.pixels.px, before.px) << "the background was drawn";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RreCountTest,
                         ::testing::Values(CountCase{"area_plus_one", 16, 16, 257},
                                           CountCase{"count_16777215", 16, 16, 16777215},
                                           CountCase{"max_count", 16, 16, 0xFFFFFFFF},
                                           CountCase{"one_on_zero_area", 0, 16, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
