// A drawn rectangle that does not lie inside the framebuffer is refused before its decoder runs,
// whatever its encoding: nothing of its (valid) payload reaches the framebuffer.
#include <gtest/gtest.h>

#include "decoder_session.h"

namespace {

using namespace vt;

// Sends one update with a single rectangle that leaves the 40x30 framebuffer, once for each
// pairing of five encodings with four shapes. bounds_cases makes the pairings and payload_for the
// matching payload, so that position is the only thing wrong with the rectangle. The test then
// expects the session's error text and unchanged pixels.
constexpr int FB_W = 40, FB_H = 30;
constexpr uint32_t PAINT = 0x00336699;

struct BoundsCase {
    std::string name;
    int32_t encoding;
    uint16_t x, y, w, h;
};

// Each payload is complete for a w by h rectangle, so a refusal can't come from bad or missing
// data. Hextile gets one background tile for every 16x16 step begun; ENC_ZRLE takes the default
// branch.
Bytes payload_for(int32_t encoding, int w, int h) {
    switch (encoding) {
        case ENC_RAW:
            return raw_payload(Picture(w, h, PAINT));
        case ENC_COPYRECT:
            return copyrect_payload(0, 0);
        case ENC_RRE:
            return rre_payload(PAINT, {{PAINT, 0, 0, 1, 1}});
        case ENC_HEXTILE: {
            Bytes b;
            for (int ty = 0; ty < h; ty += 16)
                for (int tx = 0; tx < w; tx += 16)
                    append(b, hextile_tile({HT_BG, PAINT, 0, {}, {}}));
            return b;
        }
        default:
            return ZrleStream().payload(zrle_tiles_from_picture(Picture(w, h, PAINT)));
    }
}

class RectBoundsTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(RectBoundsTest, RefusedBeforeDecoding) {
    const BoundsCase &c = GetParam();
    DecoderSession s(FB_W, FB_H);
    ASSERT_TRUE(s.ready());
    // The framebuffer gets known contents first, to compare with after the refusal.
    const Picture before = pattern_picture(FB_W, FB_H);
    ASSERT_TRUE(s.paint(before));
    EXPECT_FALSE(
        s.apply(UpdateBuilder()
                    .rect(c.x, c.y, c.w, c.h, c.encoding, payload_for(c.encoding, c.w, c.h))
                    .bytes()));
    ASSERT_TRUE(s.wait_error());
    EXPECT_EQ(s.error(), "Failed to decode rect");
    EXPECT_EQ(s.framebuffer().px, before.px);
}

std::vector<BoundsCase> bounds_cases() {
    std::vector<BoundsCase> out;
    const std::pair<const char *, int32_t> encodings[] = {{"raw", ENC_RAW},
                                                          {"copyrect", ENC_COPYRECT},
                                                          {"rre", ENC_RRE},
                                                          {"hextile", ENC_HEXTILE},
                                                          {"zrle", ENC_ZRLE}};
    for (auto [name, enc] : encodings) {
        // 33 + 8 = 41 is one past the width of 40, and 27 + 4 = 31 one past the height of 30.
        // 65535 + 2 would wrap to 1 in 16 bits and seem to lie inside, so the sum has to be made
        // in a wider type.
        const BoundsCase shapes[] = {
            {"one_past_right", enc, FB_W - 7, 0, 8, 4},
            {"one_past_bottom", enc, 0, FB_H - 3, 4, 4},
            {"x_near_65535", enc, 65535, 0, 2, 2},
            {"y_near_65535", enc, 0, 65535, 2, 2},
        };
        for (BoundsCase b : shapes) {
            // The encoding goes in front, as in "raw_one_past_right", because test names within a
            // suite must be unique.
            b.name = std::string(name) + "_" + b.name;
            out.push_back(b);
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, RectBoundsTest, ::testing::ValuesIn(bounds_cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
