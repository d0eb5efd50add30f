// The client against Xvnc (tigervnc-standalone-server), a real server with its own X display:
// every protocol version and security type it speaks, each of its encoders and a desktop resize.
// Input and clipboard are in test_input.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_checks.h"
#include "rfb_proxy.h"
#include "x_peers.h"

namespace {

using namespace interop;

#define REQUIRE_XVNC() INTEROP_REQUIRE_SERVER(ServerKind::Xvnc)

// A picture with what each encoder treats differently: flat areas, a smooth gradient, a fine
// checkerboard, thin lines and pixel noise.
Image test_pattern(int w, int h) {
    Image img;
    img.width = w;
    img.height = h;
    img.pixels.resize(static_cast<size_t>(w) * h);
    uint32_t noise = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t p;
            if (y < h / 4)
                p = static_cast<uint32_t>(x * 255 / (w - 1)) << 16 |
                    static_cast<uint32_t>(y * 255 / (h / 4)) << 8 | 0x40;
            else if (y < h / 2)
                p = ((x / 2 + y / 2) % 2) ? 0xF0F0F0 : 0x101010;
            else if (y < 3 * h / 4)
                p = x < w / 3 ? 0xC03020 : (x % 7 == 0 || y % 5 == 0) ? 0x000000 : 0x20C0A0;
            else
                p = (noise = noise * 1103515245u + 12345u) >> 8 & 0xFFFFFF;
            img.pixels[static_cast<size_t>(y) * w + x] = p;
        }
    return img;
}

// Xvnc showing known content: a flat root without a visible pointer, the pattern in a window,
// and an xterm with text. The pointer rests over the root in the bottom right corner.
struct Scene {
    std::string pattern_window;
};

std::string paint_scene(XPeer &peer, Scene &scene) {
    if (!peer.hide_root_cursor() || !peer.fill_root("#2a5c8e")) return "xsetroot failed";
    if (peer.run({"xdotool", "mousemove", "319", "239"}) != 0) return "xdotool mousemove failed";
    scene.pattern_window = peer.show_image(test_pattern(120, 80), 16, 24, "pattern");
    if (scene.pattern_window.empty()) return "the pattern window did not appear";
    if (!peer.start({"xterm", "-T", "text", "-geometry", "22x3+150+150", "-hold", "-e", "printf",
                     "vncdrive\\ninterop 1.1.0"}) ||
        peer.wait_for_window("text").empty())
        return "the xterm did not appear";
    return "";
}

struct EncodingCase {
    const char *name;
    std::vector<int32_t> asked;  // empty: the client's own list, ZRLE first
    int32_t expected;            // an encoding that must have been used
};

class XvncEncodings : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(XvncEncodings, PictureEqualsTheDisplayBeforeAndAfterAWindowMoves) {
    REQUIRE_XVNC();
    INTEROP_REQUIRE({"xwud", "x11-apps"}, {"xterm", "xterm"}, {"xdotool", "xdotool"});
    const EncodingCase &c = GetParam();
    XPeer peer;
    ASSERT_TRUE(peer.start_xvnc({})) << peer.error();
    Scene scene;
    ASSERT_EQ(paint_scene(peer, scene), "");
    RfbProxy proxy({peer.port(), c.asked, 0});
    ASSERT_TRUE(proxy.start());
    ClientPtr client = new_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", proxy.port(), nullptr), 0) << vnc_last_error();

    EXPECT_EQ(wait_for_same_picture(peer, client.get()), "");
    // Moving a window is what a server sends as CopyRect; with other encodings it repaints.
    ASSERT_EQ(peer.run({"xdotool", "windowmove", scene.pattern_window, "180", "20"}), 0);
    EXPECT_EQ(wait_for_same_picture(peer, client.get()), "");
    EXPECT_EQ(vnc_get_status(client.get()), VNC_STATUS_CONNECTED) << vnc_last_error();

    // What really went over the wire: only what the server was told (Raw is always allowed),
    // and the encoding under test at least once.
    EXPECT_TRUE(proxy.in_step());
    std::vector<int32_t> allowed = proxy.server_encodings();
    allowed.push_back(ENC_RAW);
    if (!c.asked.empty()) {
        EXPECT_EQ(std::vector<int32_t>(allowed.begin(), allowed.begin() + c.asked.size()), c.asked);
    }
    for (const auto &update : proxy.updates())
        for (int32_t e : update)
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), e), allowed.end())
                << "encoding " << e << " was not asked for";
    EXPECT_GT(proxy.rect_count(c.expected), 0) << "no rectangle in encoding " << c.expected;
}

INSTANTIATE_TEST_SUITE_P(
    EachEncoder, XvncEncodings,
    ::testing::Values(EncodingCase{"ZrleAsTheClientAsks", {}, ENC_ZRLE},
                      EncodingCase{"Hextile", {ENC_HEXTILE}, ENC_HEXTILE},
                      EncodingCase{"Rre", {ENC_RRE}, ENC_RRE},
                      EncodingCase{"Raw", {ENC_RAW}, ENC_RAW},
                      EncodingCase{"CopyRectWithRaw", {ENC_COPYRECT, ENC_RAW}, ENC_COPYRECT}),
    [](const auto &info) { return std::string(info.param.name); });

struct HandshakeCase {
    const char *name;
    int minor;  // the version the client is greeted with; Xvnc then speaks what the client answers
    const char *password;
};

class XvncHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(XvncHandshake, ConnectsInTheGreetedVersionAndShowsTheScreen) {
    REQUIRE_XVNC();
    const HandshakeCase &c = GetParam();
    XPeer peer;
    ASSERT_TRUE(peer.start_xvnc(peer_config(c.password))) << peer.error();
    ASSERT_TRUE(peer.hide_root_cursor() && peer.fill_root("#c04080"));
    RfbProxy proxy({peer.port(), {}, c.minor});
    ASSERT_TRUE(proxy.start());
    ClientPtr client = new_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", proxy.port(), c.password), 0)
        << vnc_last_error();
    char reply[13];
    std::snprintf(reply, sizeof reply, "RFB 003.%03d\n", c.minor);
    EXPECT_EQ(proxy.client_version(), reply);
    int w = 0, h = 0;
    EXPECT_EQ(vnc_get_dimensions(client.get(), &w, &h), 0);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_EQ(wait_for_same_picture(peer, client.get()), "");
    EXPECT_EQ(vnc_disconnect(client.get()), 0);
    EXPECT_EQ(vnc_get_status(client.get()), VNC_STATUS_DISCONNECTED);
}

INSTANTIATE_TEST_SUITE_P(
    VersionsAndSecurityTypes, XvncHandshake,
    ::testing::Values(HandshakeCase{"V33None", 3, ""}, HandshakeCase{"V33VncAuth", 3, "s3cret!"},
                      HandshakeCase{"V37None", 7, ""}, HandshakeCase{"V37VncAuth", 7, "s3cret!"},
                      HandshakeCase{"V38None", 8, ""}, HandshakeCase{"V38VncAuth", 8, "s3cret!"}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase {
    const char *name;
    int minor;
    const char *password;  // what the client offers; the server's is "s3cret!"
};

class XvncRefusesAuthentication : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(XvncRefusesAuthentication, WithTheAuthenticationFailedText) {
    REQUIRE_XVNC();
    const RefusalCase &c = GetParam();
    XPeer peer;
    ASSERT_TRUE(peer.start_xvnc(peer_config("s3cret!"))) << peer.error();
    RfbProxy proxy({peer.port(), {}, c.minor});
    ASSERT_TRUE(proxy.start());
    ClientPtr client = new_client();
    EXPECT_EQ(vnc_connect(client.get(), "127.0.0.1", proxy.port(), c.password), -1);
    EXPECT_STREQ(vnc_last_error(), "VNC Authentication failed");
    EXPECT_EQ(vnc_get_status(client.get()), VNC_STATUS_ERROR);
}

INSTANTIATE_TEST_SUITE_P(WrongOrMissingPassword, XvncRefusesAuthentication,
                         ::testing::Values(RefusalCase{"WrongV33", 3, "secret"},
                                           RefusalCase{"WrongV37", 7, "secret"},
                                           RefusalCase{"WrongV38", 8, "secret"},
                                           RefusalCase{"NoneGivenV38", 8, nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(XvncResize, XrandrResizesThePictureThroughDesktopSize) {
    REQUIRE_XVNC();
    INTEROP_REQUIRE({"xrandr", "x11-xserver-utils"});
    XPeer peer;
    ASSERT_TRUE(peer.start_xvnc({})) << peer.error();
    ASSERT_TRUE(peer.hide_root_cursor() && peer.fill_root("#40a040"));
    RfbProxy proxy({peer.port(), {}, 0});
    ASSERT_TRUE(proxy.start());
    ClientPtr client = new_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", proxy.port(), nullptr), 0) << vnc_last_error();
    ASSERT_EQ(wait_for_same_picture(peer, client.get()), "");

    for (auto [w, h] : {std::pair{640, 480}, std::pair{320, 240}}) {
        std::string size = std::to_string(w) + "x" + std::to_string(h);
        ASSERT_EQ(peer.run({"xrandr", "-s", size}), 0) << size;
        EXPECT_TRUE(eventually([&] {
            int cw = 0, ch = 0;
            vnc_get_dimensions(client.get(), &cw, &ch);
            return cw == w && ch == h;
        })) << "the client did not follow the resize to "
            << size;
        ASSERT_TRUE(peer.fill_root(w > 320 ? "#a04040" : "#4040a0"));
        EXPECT_EQ(wait_for_same_picture(peer, client.get()), "") << size;
    }
    EXPECT_EQ(vnc_get_status(client.get()), VNC_STATUS_CONNECTED) << vnc_last_error();
    // Xvnc announces each resize with DesktopSize rectangles (seen: two, each alone in its update).
    EXPECT_GE(proxy.rect_count(ENC_DESKTOP_SIZE), 2);
}

}  // namespace
