// The opt-in extensions: what each feature set announces in SetEncodings (none: the base list,
// byte for byte), which sets are refused, and what the server is said to speak.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "client_probe.h"

namespace {

using vt::Bytes;
namespace rfb = vt::rfb;

// Checks that the feature set and the Tight levels chosen on a handle decide the exact bytes of
// the SetEncodings message, and that refused values leave the earlier choice in force. Each table
// row is applied to a fresh client before it connects to a scripted peer, because the message goes
// out during connection set-up. The second message the peer recorded is then compared with one
// built here from the expected list. The refusal test needs no peer, as it looks only at return
// values, the error text and the stored choice.
Bytes set_encodings(const std::vector<int32_t> &list) {
    // Four bytes of header, then four for each encoding: the six entries of BASE make 28 bytes.
    Bytes m(4 + 4 * list.size());
    rfb::make_set_encodings(m.data(), list.data(), static_cast<uint16_t>(list.size()));
    return m;
}

// The order counts as much as the values, since the messages are compared byte for byte.
const std::vector<int32_t> BASE = {16, 5, 2, 1, 0, -223};

struct AnnounceCase {
    const char *name;
    int32_t features;
    std::vector<int32_t> list;
    int32_t compress_level = -1;  // vnc_set_tight_levels, the defaults when not given
    int32_t jpeg_quality = 8;
};

// Puts head before BASE and tail after it: with({7}, {-24}) gives 7, 16, 5, 2, 1, 0, -223, -24.
std::vector<int32_t> with(std::vector<int32_t> head, std::vector<int32_t> tail) {
    std::vector<int32_t> out = head;
    out.insert(out.end(), BASE.begin(), BASE.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

class Announce : public ::testing::TestWithParam<AnnounceCase> {};

TEST_P(Announce, SetEncodingsCarriesTheEnabledPseudoEncodingsAfterTheBaseList) {
    const AnnounceCase &ac = GetParam();
    vt::ScriptedPeer peer;
    vt::Handshake hs;
    vt::script_handshake(peer, hs);
    vt::ClientPtr c = vt::make_client();
    ASSERT_EQ(vnc_set_features(c.get(), ac.features), 0);
    ASSERT_EQ(vnc_set_tight_levels(c.get(), ac.compress_level, ac.jpeg_quality), 0);
    ASSERT_TRUE(vt::start_and_connect(peer, c.get())) << vt::global_error();
    auto msgs = peer.messages();
    // SetPixelFormat is message 0 and SetEncodings message 1, so both must be there before the
    // index below is used.
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].bytes, set_encodings(ac.list));
    EXPECT_EQ(vnc_get_features(c.get()), ac.features);
    // Nothing was shown by this peer, whatever was announced.
    EXPECT_EQ(vnc_get_server_features(c.get()), 0);
}

// A compression level n is announced as -256 + n and a JPEG quality n as -32 + n, so 6 gives -250
// and the default quality 8 gives -24; a level of -1 announces nothing.
INSTANTIATE_TEST_SUITE_P(
    Features, Announce,
    ::testing::Values(
        AnnounceCase{"none", 0, BASE},
        AnnounceCase{"cursor", VNC_FEATURE_CURSOR, with({}, {-239, -240})},
        AnnounceCase{"clipboard", VNC_FEATURE_EXTENDED_CLIPBOARD,
                     with({}, {static_cast<int32_t>(0xC0A1E5CE)})},
        AnnounceCase{"qemu_keys", VNC_FEATURE_QEMU_KEYS, with({}, {-258})},
        AnnounceCase{"resize", VNC_FEATURE_DESKTOP_RESIZE, with({}, {-308})},
        // Without JPEG no quality goes out, so that the server stays lossless.
        AnnounceCase{"tight", VNC_FEATURE_TIGHT, with({7}, {})},
        AnnounceCase{"tight_levels", VNC_FEATURE_TIGHT, with({7}, {-250}), 6, 3},
        AnnounceCase{"tight_jpeg", VNC_FEATURE_TIGHT | VNC_FEATURE_TIGHT_JPEG, with({7}, {-24})},
        AnnounceCase{"tight_jpeg_levels",
                     VNC_FEATURE_TIGHT | VNC_FEATURE_TIGHT_JPEG | VNC_FEATURE_CURSOR,
                     with({7}, {-239, -240, -256, -23}), 0, 9},
        AnnounceCase{"tight_jpeg_no_quality", VNC_FEATURE_TIGHT | VNC_FEATURE_TIGHT_JPEG,
                     with({7}, {-247}), 9, -1},
        // The levels are Tight's alone.
        AnnounceCase{"levels_without_tight", VNC_FEATURE_CURSOR, with({}, {-239, -240}), 5, 5},
        AnnounceCase{"extensions",
                     VNC_FEATURE_CURSOR | VNC_FEATURE_EXTENDED_CLIPBOARD | VNC_FEATURE_QEMU_KEYS |
                         VNC_FEATURE_DESKTOP_RESIZE,
                     with({}, {-239, -240, static_cast<int32_t>(0xC0A1E5CE), -258, -308})}),
    [](const ::testing::TestParamInfo<AnnounceCase> &info) { return info.param.name; });

TEST(Features, UnknownBitsAndJpegWithoutTightAreRefusedAndLeaveTheChoiceAsItWas) {
    vt::ClientPtr c = vt::make_client();
    ASSERT_EQ(vnc_set_features(c.get(), VNC_FEATURE_CURSOR), 0);
    // The last value joins an unknown bit to a valid one: the whole set is refused, not just the
    // bit.
    for (int32_t bad : {VNC_FEATURES_ALL + 1, -1, int32_t{VNC_FEATURE_TIGHT_JPEG},
                        int32_t{0x40 | VNC_FEATURE_CURSOR}}) {
        EXPECT_EQ(vnc_set_features(c.get(), bad), -1) << bad;
        EXPECT_STREQ(vnc_client_error(c.get()), "Invalid features");
        EXPECT_EQ(vnc_get_features(c.get()), VNC_FEATURE_CURSOR);
    }
    EXPECT_EQ(vnc_set_features(nullptr, 0), -1);
    // Each pair has one level just outside the accepted range of -1 to 9.
    for (auto [compress, quality] : {std::pair{10, 8}, {-2, 8}, {0, 10}, {0, -2}}) {
        EXPECT_EQ(vnc_set_tight_levels(c.get(), compress, quality), -1);
        EXPECT_STREQ(vnc_client_error(c.get()), "Invalid Tight levels");
    }
    EXPECT_EQ(vnc_set_tight_levels(nullptr, 1, 1), -1);
    EXPECT_EQ(vnc_get_features(nullptr), -1);
    EXPECT_EQ(vnc_get_server_features(nullptr), -1);
}

}  // namespace
