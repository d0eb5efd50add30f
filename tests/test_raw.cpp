// Raw decoded from memory: rows land at the target's pitch, and a payload cut short leaves the
// pixels that came.
#include <gtest/gtest.h>

#include "rect_decode.h"

namespace {

using namespace vt;

constexpr int FB_W = 40, FB_H = 30;

struct RawCase {
    const char *name;
    uint16_t x, y, w, h;
};

class RawTest : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawTest, PixelsLandExactlyAsSent) {
    const RawCase &c = GetParam();
    const Picture before = pattern_picture(FB_W, FB_H);
    const Picture pic = noise_picture(c.w, c.h, 5);
    Picture want = before;
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) want.set(c.x + x, c.y + y, pic.at(x, y));
    const Bytes payload = raw_payload(pic);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        const Decoded d = decode_rect(ENC_RAW, payload, before, {c.x, c.y, c.w, c.h}, feed);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.damage, "");
        EXPECT_EQ(d.consumed, payload.size());
        EXPECT_EQ(d.pixels.px, want.px);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RawTest,
                         ::testing::Values(RawCase{"inside", 2, 1, 5, 3},
                                           RawCase{"whole_target", 0, 0, FB_W, FB_H},
                                           RawCase{"at_the_bottom_right_corner", 30, 26, 10, 4},
                                           RawCase{"one_column", 39, 0, 1, FB_H},
                                           RawCase{"zero_width", 3, 3, 0, 5},
                                           RawCase{"zero_height", 3, 3, 5, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The payload ends after whole rows, inside a row, or before anything: the pixels that came are
// drawn, the rest stays, and all there was is consumed.
TEST(Raw, CutShortLeavesThePixelsThatCame) {
    const Picture before = pattern_picture(FB_W, FB_H);
    const Picture pic = noise_picture(12, 6, 9);
    for (const Feed &feed : ALL_FEEDS) {
        SCOPED_TRACE(feed.name);
        for (int pixels : {0, 12, 24 + 5, 71}) {
            Bytes payload = raw_payload(pic);
            payload.resize(static_cast<size_t>(pixels) * 4);
            Picture want = before;
            for (int i = 0; i < pixels; ++i) want.set(4 + i % 12, 3 + i / 12, pic.px[i]);
            const Decoded d = decode_rect(ENC_RAW, payload, before, {4, 3, 12, 6}, feed);
            EXPECT_EQ(d.result, -1) << pixels;
            EXPECT_EQ(d.consumed, payload.size());
            EXPECT_EQ(d.damage, "");
            EXPECT_EQ(d.pixels.px, want.px) << pixels << " pixels sent";
        }
    }
}

}  // namespace
