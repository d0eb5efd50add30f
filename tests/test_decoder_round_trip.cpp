// Seeded random pictures encoded by the tests' own encoders and decoded from memory, several
// rectangles a stream on one decoder and one target: every pixel must come back. The pictures
// mix flat runs, small palettes and noise, so that the encoders pick every tile kind and Hextile
// carries its colours across tiles as real desktops make it. (Damaged and random payloads are
// the fuzz targets' to try; test_fuzz_regressions.cpp replays their corpus in every build.)
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "rect_decode.h"

namespace {

using namespace vt;

constexpr int FB_W = 96, FB_H = 80;
constexpr int STREAMS_PER_ENCODING = 100;

class StreamBuilder {
   public:
    StreamBuilder(int32_t encoding, uint32_t seed) : enc_(encoding), rng_(seed) {}

    // Decodes one to four rectangles into a target and checks each against the picture they
    // must leave.
    void run(Feed feed) {
        Picture want = pattern_picture(FB_W, FB_H, static_cast<uint32_t>(below(100)));
        RectDecoder decoder(enc_, want, feed);
        ZrleStream zrle;
        for (int r = 0, rects = 1 + below(4); r < rects; ++r) {
            const uint16_t w = static_cast<uint16_t>(below(8) == 0 ? 0 : below(FB_W + 1)),
                           h = static_cast<uint16_t>(below(8) == 0 ? 0 : below(FB_H + 1));
            const uint16_t x = static_cast<uint16_t>(below(FB_W - w + 1)),
                           y = static_cast<uint16_t>(below(FB_H - h + 1));
            const Picture pic = random_picture(w, h);
            Picture drawn = pic;
            Bytes payload;
            switch (enc_) {
                case ENC_RAW:
                    payload = raw_payload(pic);
                    break;
                case ENC_COPYRECT: {
                    const int sx = below(FB_W - w + 1), sy = below(FB_H - h + 1);
                    drawn = want.crop(sx, sy, w, h);
                    payload =
                        copyrect_payload(static_cast<uint16_t>(sx), static_cast<uint16_t>(sy));
                    break;
                }
                case ENC_RRE:
                    payload = rre_from_picture(pic);
                    break;
                case ENC_HEXTILE:
                    payload = hextile_from_picture(pic);
                    break;
                default:
                    payload = zrle.payload(zrle_tiles_from_picture(pic));
                    for (auto &v : drawn.px) v = cpixel_value(v);
                    break;
            }
            for (int row = 0; row < h; ++row)
                for (int col = 0; col < w; ++col) want.set(x + col, y + row, drawn.at(col, row));
            const Decoded d = decoder.decode({x, y, w, h}, payload);
            ASSERT_EQ(d.result, 0) << "rectangle " << r;
            ASSERT_EQ(d.consumed, payload.size()) << "rectangle " << r;
            ASSERT_EQ(d.damage, "") << "rectangle " << r;
            ASSERT_EQ(d.pixels.px, want.px)
                << "rectangle " << r << ": " << w << " x " << h << " at " << x << ", " << y;
        }
    }

   private:
    int below(int n) { return n <= 0 ? 0 : static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

    Picture random_picture(int w, int h) {
        Picture p(w, h);
        const int kind = below(3);
        std::vector<uint32_t> palette(1 + below(kind == 0 ? 1 : 20));
        for (auto &v : palette) v = rng_() & 0x00FFFFFF;
        size_t i = 0;
        while (i < p.px.size()) {
            const uint32_t v = kind == 2 ? rng_() & 0x00FFFFFF : palette[below(palette.size())];
            const size_t run = kind == 2 ? 1 : 1 + below(40);
            for (size_t k = 0; k < run && i < p.px.size(); ++k) p.px[i++] = v;
        }
        return p;
    }

    int32_t enc_;
    std::mt19937 rng_;
};

struct EncodingCase {
    const char *name;
    int32_t encoding;
};

class DecoderRoundTripTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(DecoderRoundTripTest, EveryPixelComesBack) {
    const EncodingCase &c = GetParam();
    for (const Feed &feed : ALL_FEEDS) {
        for (int i = 0; i < STREAMS_PER_ENCODING; ++i) {
            const uint32_t seed = 1000u * static_cast<uint32_t>(c.encoding + 300) + i;
            std::ostringstream trace;
            trace << c.name << " stream " << i << " seed " << seed << " " << feed.name;
            SCOPED_TRACE(trace.str());
            StreamBuilder builder(c.encoding, seed);
            ASSERT_NO_FATAL_FAILURE(builder.run(feed));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, DecoderRoundTripTest,
                         ::testing::Values(EncodingCase{"raw", ENC_RAW},
                                           EncodingCase{"copyrect", ENC_COPYRECT},
                                           EncodingCase{"rre", ENC_RRE},
                                           EncodingCase{"hextile", ENC_HEXTILE},
                                           EncodingCase{"zrle", ENC_ZRLE}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
