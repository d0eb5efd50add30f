// Every encoder of two real servers, Xvnc and x11vnc: the proxy tells the server to use one
// encoding (or passes the client's own list, ZRLE first), and the client's picture must equal
// the display's own pixels, before and after a window moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "client_checks.h"
#include "rfb_proxy.h"
#include "x_peers.h"

namespace {

using namespace interop;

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

// A display showing known content: a flat root without a visible pointer, the pattern in a window,
// and an xterm with text. The pointer rests over the root in the bottom right corner.
struct Scene {
    std::string pattern_window;
};

std::string paint_scene(XPeer &peer, Scene &scene, const PeerConfig &cfg) {
    if (!peer.hide_root_cursor() || !peer.fill_root("#2a5c8e")) return "xsetroot failed";
    if (peer.run({"xdotool", "mousemove", std::to_string(cfg.width - 1),
                  std::to_string(cfg.height - 1)}) != 0)
        return "xdotool mousemove failed";
    scene.pattern_window = peer.show_image(test_pattern(120, 80), 16, 24, "pattern");
    if (scene.pattern_window.empty()) return "the pattern window did not appear";
    if (!peer.start({"xterm", "-T", "text", "-geometry", "22x3+170+110", "-hold", "-e", "printf",
                     "vncdrive\\ninterop 1.1.0"}) ||
        peer.wait_for_window("text").empty())
        return "the xterm did not appear";
    return "";
}

struct EncodingCase {
    ServerKind server;
    const char *name;
    std::vector<int32_t> asked;  // empty: the client's own list, ZRLE first
    int32_t expected;            // an encoding that must have been used
};

void PrintTo(const EncodingCase &c, std::ostream *os) {
    *os << server_name(c.server) << " " << c.name;
}

class RealEncoders : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(RealEncoders, PictureEqualsTheDisplayBeforeAndAfterAWindowMoves) {
    const EncodingCase &c = GetParam();
    INTEROP_REQUIRE_SERVER(c.server);
    INTEROP_REQUIRE({"xwud", "x11-apps"}, {"xterm", "xterm"}, {"xdotool", "xdotool"});
    // A size that is no multiple of 16 or 64: the last Hextile and ZRLE tiles of every row and
    // column are partial.
    PeerConfig cfg;
    cfg.width = 333;
    cfg.height = 211;
    XPeer peer;
    ASSERT_TRUE(peer.start_server(c.server, cfg)) << peer.error();
    Scene scene;
    ASSERT_EQ(paint_scene(peer, scene, cfg), "");
    RfbProxy proxy({peer.port(), c.asked, 0});
    ASSERT_TRUE(proxy.start());
    ClientPtr client = new_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", proxy.port(), nullptr), 0) << vnc_last_error();
    int w = 0, h = 0;
    EXPECT_EQ(vnc_get_dimensions(client.get(), &w, &h), 0);
    EXPECT_EQ(w, cfg.width);
    EXPECT_EQ(h, cfg.height);

    EXPECT_EQ(wait_for_same_picture(peer, client.get()), "");
    // Moving a window is what a server sends as CopyRect; with other encodings it repaints.
    ASSERT_EQ(peer.run({"xdotool", "windowmove", scene.pattern_window, "180", "20"}), 0);
    EXPECT_EQ(wait_for_same_picture(peer, client.get()), "");
    EXPECT_EQ(vnc_get_status(client.get()), VNC_STATUS_CONNECTED) << vnc_last_error();

    // What really went over the wire: only what the server was told (Raw is always allowed),
    // and the encoding under test at least once.
    EXPECT_TRUE(proxy.in_step());
    std::vector<int32_t> allowed = proxy.server_encodings();
    ASSERT_GE(allowed.size(), c.asked.size()) << "the server was never told the encodings";
    EXPECT_TRUE(std::equal(c.asked.begin(), c.asked.end(), allowed.begin()));
    allowed.push_back(rfb::ENCODING_RAW);
    for (const auto &update : proxy.updates())
        for (int32_t e : update)
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), e), allowed.end())
                << "encoding " << e << " was not asked for";
    EXPECT_GT(proxy.rect_count(c.expected), 0) << "no rectangle in encoding " << c.expected;
}

constexpr ServerKind XVNC = ServerKind::Xvnc;
constexpr ServerKind X11VNC = ServerKind::X11vnc;

INSTANTIATE_TEST_SUITE_P(
    EachEncoder, RealEncoders,
    ::testing::Values(EncodingCase{XVNC, "ZrleAsTheClientAsks", {}, rfb::ENCODING_ZRLE},
                      EncodingCase{XVNC, "Hextile", {rfb::ENCODING_HEXTILE}, rfb::ENCODING_HEXTILE},
                      EncodingCase{XVNC, "Rre", {rfb::ENCODING_RRE}, rfb::ENCODING_RRE},
                      EncodingCase{XVNC, "Raw", {rfb::ENCODING_RAW}, rfb::ENCODING_RAW},
                      EncodingCase{XVNC,
                                   "CopyRectWithRaw",
                                   {rfb::ENCODING_COPYRECT, rfb::ENCODING_RAW},
                                   rfb::ENCODING_COPYRECT},
                      EncodingCase{X11VNC, "ZrleAsTheClientAsks", {}, rfb::ENCODING_ZRLE},
                      EncodingCase{
                          X11VNC, "Hextile", {rfb::ENCODING_HEXTILE}, rfb::ENCODING_HEXTILE},
                      EncodingCase{X11VNC, "Rre", {rfb::ENCODING_RRE}, rfb::ENCODING_RRE},
                      // x11vnc was seen to repaint a window moved without a window manager
                      // rather than send CopyRect, so its CopyRect case would repeat Raw.
                      EncodingCase{X11VNC, "Raw", {rfb::ENCODING_RAW}, rfb::ENCODING_RAW}),
    [](const auto &info) {
        return std::string(server_name(info.param.server)) + "_" + info.param.name;
    });

}  // namespace
