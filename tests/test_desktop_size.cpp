// DesktopSize through the real client: a new, zeroed framebuffer whose dirty rectangle is exactly
// its full size, the next request at the new size, and a zero-area size leaving no framebuffer.
#include <gtest/gtest.h>

#include "decoder_session.h"

namespace {

using namespace vt;

struct ResizeCase {
    const char *name;
    uint16_t w0, h0;  // size at the handshake
    uint16_t w1, h1;  // size sent with DesktopSize
};

class DesktopSizeTest : public ::testing::TestWithParam<ResizeCase> {};

// A Raw rectangle over the old size leaves a dirty rectangle pending when the resize comes; a
// rectangle drawn after the resize in the same update lands in the new framebuffer.
TEST_P(DesktopSizeTest, NewFramebufferAndRequest) {
    const ResizeCase &c = GetParam();
    DecoderSession s(c.w0, c.h0);
    ASSERT_TRUE(s.ready());
    const Picture dot(2, 2, 0x00123456);
    const uint16_t dot_x = c.w1 - 2, dot_y = c.h1 - 2;
    Bytes update = UpdateBuilder()
                       .rect(0, 0, c.w0, c.h0, ENC_RAW, raw_payload(pattern_picture(c.w0, c.h0)))
                       .rect(7, 9, c.w1, c.h1, ENC_DESKTOP_SIZE)  // x and y are ignored
                       .rect(dot_x, dot_y, 2, 2, ENC_RAW, raw_payload(dot))
                       .bytes();
    ASSERT_TRUE(s.apply(update)) << s.error();

    int w = 0, h = 0;
    ASSERT_EQ(vnc_get_dimensions(s.client(), &w, &h), 0);
    EXPECT_EQ(w, c.w1);
    EXPECT_EQ(h, c.h1);

    int dx = -1, dy = -1, dw = -1, dh = -1;
    ASSERT_EQ(vnc_get_dirty_rect(s.client(), &dx, &dy, &dw, &dh), 1);
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
    EXPECT_EQ(dw, c.w1);
    EXPECT_EQ(dh, c.h1);

    uint32_t *px = nullptr;
    int stride = 0;
    ASSERT_EQ(vnc_lock_framebuffer(s.client(), &px, &stride, &w, &h), 0);
    EXPECT_EQ(stride, c.w1 * 4);
    size_t nonzero = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool in_dot = x >= dot_x && y >= dot_y;
            uint32_t v = px[static_cast<size_t>(y) * w + x];
            if (in_dot)
                EXPECT_EQ(v, 0x00123456u) << x << "," << y;
            else if (v != 0)
                ++nonzero;
        }
    vnc_unlock_framebuffer(s.client());
    EXPECT_EQ(nonzero, 0u) << "the new framebuffer was not all zero";

    auto requests = s.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].incremental, 1);
    EXPECT_EQ(requests[1].x, 0);
    EXPECT_EQ(requests[1].y, 0);
    EXPECT_EQ(requests[1].w, c.w1);
    EXPECT_EQ(requests[1].h, c.h1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopSizeTest,
                         ::testing::Values(ResizeCase{"grow", 40, 30, 800, 600},
                                           ResizeCase{"shrink", 200, 100, 30, 20},
                                           ResizeCase{"wider_but_lower", 50, 60, 120, 10},
                                           ResizeCase{"same_size", 64, 48, 64, 48},
                                           // Framebuffers of 2 MiB and more are allocated
                                           // another way (aligned for huge pages).
                                           ResizeCase{"same_large_size", 1024, 600, 1024, 600}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ZeroCase {
    const char *name;
    uint16_t w, h;
};

class DesktopSizeZeroTest : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(DesktopSizeZeroTest, LeavesNoFramebufferAndRefusesLaterRects) {
    const ZeroCase &c = GetParam();
    DecoderSession s(40, 30);
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.paint(pattern_picture(40, 30)));
    ASSERT_TRUE(s.apply(UpdateBuilder().rect(0, 0, c.w, c.h, ENC_DESKTOP_SIZE).bytes()))
        << s.error();

    int w = -1, h = -1;
    ASSERT_EQ(vnc_get_dimensions(s.client(), &w, &h), 0);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    uint32_t *px = reinterpret_cast<uint32_t *>(1);
    int stride = -1;
    EXPECT_EQ(vnc_lock_framebuffer(s.client(), &px, &stride, &w, &h), -1);
    EXPECT_EQ(px, nullptr);
    vnc_unlock_framebuffer(s.client());
    int dx, dy, dw, dh;
    EXPECT_EQ(vnc_get_dirty_rect(s.client(), &dx, &dy, &dw, &dh), 0);

    // Even a rectangle inside the sent size has nowhere to go.
    EXPECT_FALSE(s.apply(
        UpdateBuilder().rect(0, 0, 1, 1, ENC_RAW, raw_payload(Picture(1, 1, 0x00FFFFFF))).bytes()));
    ASSERT_TRUE(s.wait_error());
    EXPECT_EQ(s.error(), "Failed to decode rect");
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopSizeZeroTest,
                         ::testing::Values(ZeroCase{"zero_by_zero", 0, 0},
                                           ZeroCase{"zero_width", 0, 50},
                                           ZeroCase{"zero_height", 50, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DesktopSize, ZeroAreaThenARealSizeDrawsAgain) {
    DecoderSession s(40, 30);
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.apply(UpdateBuilder().rect(0, 0, 0, 0, ENC_DESKTOP_SIZE).bytes()));
    const Picture pic = pattern_picture(20, 10, 5);
    ASSERT_TRUE(s.apply(UpdateBuilder()
                            .rect(0, 0, 20, 10, ENC_DESKTOP_SIZE)
                            .rect(0, 0, 20, 10, ENC_RAW, raw_payload(pic))
                            .bytes()))
        << s.error();
    EXPECT_EQ(s.framebuffer().px, pic.px);
}

}  // namespace
