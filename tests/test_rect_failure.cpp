// What the framing makes of a rectangle, over a real connection: the text a failed rectangle
// leaves (the decoder's own, "Failed to decode rect" while the server is still there, "Connection
// lost ..." once it is gone), and decoder state kept from one update to the next. How each
// decoder draws and fails is tested from memory (test_copyrect.cpp and the others).
#include <gtest/gtest.h>

#include "decoder_session.h"

namespace {

using namespace vt;

constexpr int FB_W = 40, FB_H = 30;
constexpr const char *LOST = "Connection lost during framebuffer update";
constexpr const char *DECODE = "Failed to decode rect";

enum class PeerAfter { stays, shuts_write, closes };

struct FailureCase {
    const char *name;
    int32_t encoding;
    uint16_t w, h;
    Bytes payload;
    PeerAfter peer;
    const char *text;
};

Bytes rre_cut_short() {
    Bytes payload = rre_header(3, 0x00102030);
    append(payload, rre_subrect({0x00400000, 2, 1, 3, 2}));
    return payload;
}

Bytes hextile_cut_short() {
    Bytes tile =
        hextile_tile({HT_BG | HT_FG | HT_ANY_SUBRECTS, 1, 2, {hextile_subrect(0, 0, 2, 2)}, {}});
    tile[9] = 3;  // three subrectangles announced, one sent
    return tile;
}

Bytes zrle_cut_short() {
    ZrleStream z;
    Bytes payload = z.payload(zrle_tiles_from_picture(noise_picture(16, 16, 1)));
    payload.resize(payload.size() / 2);
    return payload;
}

Bytes zrle_tiles_cut_short() {
    ZrleStream z;
    return z.payload({3, 1, 2, 3, 4, 5, 6, 7, 8});  // the palette ends early
}

class RectFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RectFailureTest, LeavesTheTextOfItsCause) {
    const FailureCase &c = GetParam();
    DecoderSession s(FB_W, FB_H);
    ASSERT_TRUE(s.ready());
    s.send(UpdateBuilder().rect(1, 1, c.w, c.h, c.encoding, c.payload).bytes());
    if (c.peer == PeerAfter::shuts_write) s.peer().shutdown_write();
    if (c.peer == PeerAfter::closes) s.peer().close();
    ASSERT_TRUE(s.wait_error());
    EXPECT_EQ(s.error(), c.text);
    EXPECT_EQ(s.requests().size(), 1u) << "the failed update was answered";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RectFailureTest,
    ::testing::Values(FailureCase{"decoders_own_text", ENC_RRE, 16, 16, rre_header(257, 0),
                                  PeerAfter::stays, "RRE subrect count too large"},
                      FailureCase{"refused_with_the_peer_there", ENC_COPYRECT, 10, 10,
                                  copyrect_payload(35, 0), PeerAfter::stays, DECODE},
                      FailureCase{"bad_tile_data_with_the_peer_there", ENC_ZRLE, 4, 4,
                                  zrle_tiles_cut_short(), PeerAfter::stays, DECODE},
                      FailureCase{"rre_cut_by_the_peers_end", ENC_RRE, 12, 26, rre_cut_short(),
                                  PeerAfter::shuts_write, LOST},
                      FailureCase{"hextile_cut_by_the_peers_end", ENC_HEXTILE, 16, 16,
                                  hextile_cut_short(), PeerAfter::shuts_write, LOST},
                      FailureCase{"zrle_cut_by_the_peers_close", ENC_ZRLE, 16, 16, zrle_cut_short(),
                                  PeerAfter::closes, LOST}),
    [](const auto &info) { return std::string(info.param.name); });

// The zlib stream runs through the whole connection: the second update's data refer back into
// the first one's, so they decode only if nothing between updates started the stream afresh.
TEST(RectFraming, ZrleStreamKeptFromOneUpdateToTheNext) {
    DecoderSession s(FB_W, FB_H);
    ASSERT_TRUE(s.ready());
    const Picture pic = noise_picture(16, 12, 3);
    const Bytes tiles = zrle_tiles_from_picture(pic);
    ZrleStream z;
    const Bytes first = z.payload(tiles), second = z.payload(tiles);
    ASSERT_LT(second.size() * 4, first.size()) << "the second rectangle does not refer back";
    ASSERT_TRUE(s.apply(UpdateBuilder().rect(0, 0, 16, 12, ENC_ZRLE, first).bytes()));
    ASSERT_TRUE(s.apply(UpdateBuilder().rect(20, 15, 16, 12, ENC_ZRLE, second).bytes()))
        << s.error();
    const Picture fb = s.framebuffer();
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            ASSERT_EQ(fb.at(x, y), cpixel_value(pic.at(x, y))) << x << "," << y;
            ASSERT_EQ(fb.at(20 + x, 15 + y), cpixel_value(pic.at(x, y))) << x << "," << y;
        }
}

}  // namespace
