// The pointer's shape from a real Xvnc: with VNC_FEATURE_CURSOR and the pointer moved by the
// client over drawn content, the client's picture equals the display's own pixels (`xwd -root`,
// which never shows the pointer) exactly, and the shape changes with the window under the pointer.
// Without the feature Xvnc draws the pointer into the picture.
//
// Seen with tigervnc-standalone-server 1.12: Xvnc sends an empty shape on connecting and draws the
// pointer into the picture until the client moves it; after that it sends a shape only when the
// pointer's shape changes (a window with another pointer), so the moves here go from the root
// (where the pointer starts) into the xterm, then into the pattern's window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_checks.h"
#include "rfb_proxy.h"
#include "x_peers.h"

namespace {

using namespace interop;

struct Shape {
    int w = -1, h = -1, hot_x = -1, hot_y = -1;
    std::vector<uint32_t> pixels;
    bool operator==(const Shape &o) const {
        return w == o.w && h == o.h && hot_x == o.hot_x && hot_y == o.hot_y && pixels == o.pixels;
    }
};

// The shape the client holds; w == -1 when it holds none.
Shape shape_of(vnc_client *c) {
    Shape s;
    if (vnc_get_cursor(c, nullptr, 0, &s.w, &s.h, &s.hot_x, &s.hot_y) != 0) return Shape{};
    s.pixels.resize(static_cast<size_t>(s.w) * s.h);
    if (vnc_get_cursor(c, s.pixels.data(), static_cast<int>(s.pixels.size()), &s.w, &s.h, &s.hot_x,
                       &s.hot_y) != 0)
        return Shape{};
    return s;
}

// A flat root, a test pattern shown by xwud at (16, 24) (120 x 80, the root's pointer, an X) and
// an xterm with text at (170, 110) (its I-beam pointer).
std::string paint_scene(XPeer &peer) {
    if (!peer.fill_root("#2a5c8e")) return "xsetroot failed";
    Image pattern{120, 80, {}};
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 120; ++x)
            pattern.pixels.push_back(static_cast<uint32_t>((x * 2) << 16 | (y * 3) << 8 | (x ^ y)));
    if (peer.show_image(pattern, 16, 24, "pattern").empty()) return "xwud did not show";
    if (!peer.start({"xterm", "-T", "text", "-geometry", "22x3+170+110", "-hold", "-e", "printf",
                     "vncdrive\\ncursor"}) ||
        peer.wait_for_window("text").empty())
        return "the xterm did not appear";
    return "";
}

#define REQUIRE_CURSOR_PEERS()                \
    INTEROP_REQUIRE_SERVER(ServerKind::Xvnc); \
    INTEROP_REQUIRE({"xwud", "x11-apps"}, {"xterm", "xterm"}, {"xdotool", "xdotool"})

// The points the client moves the pointer to: over the xterm's text, then over the pattern.
const std::pair<int, int> OVER_PATTERN{60, 60}, OVER_TEXT{190, 120};

TEST(XvncCursor, PictureEqualsTheDisplayWithThePointerOverDrawnContent) {
    REQUIRE_CURSOR_PEERS();
    XPeer peer;
    ASSERT_TRUE(peer.start_xvnc({})) << peer.error();
    ASSERT_EQ(paint_scene(peer), "") << peer.clients_log();
    RfbProxy proxy({peer.port(), {}, 0});
    ASSERT_TRUE(proxy.start());
    ClientPtr client = new_client();
    ASSERT_EQ(vnc_set_features(client.get(), VNC_FEATURE_CURSOR), 0);
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", proxy.port(), nullptr), 0) << vnc_last_error();

    std::vector<Shape> shapes;
    for (auto [x, y] : {OVER_TEXT, OVER_PATTERN}) {
        SCOPED_TRACE("pointer at " + std::to_string(x) + "," + std::to_string(y));
        ASSERT_EQ(vnc_send_pointer(client.get(), x, y, 0), 0);
        // The shape of the window under the pointer, different from the one before.
        ASSERT_TRUE(eventually([&] {
            Shape s = shape_of(client.get());
            return s.w > 0 && (shapes.empty() || !(s == shapes.back()));
        })) << "no new shape; holding "
            << shape_of(client.get()).w << "x" << shape_of(client.get()).h;
        shapes.push_back(shape_of(client.get()));
        const Shape &s = shapes.back();
        EXPECT_TRUE(s.hot_x < s.w && s.hot_y < s.h);
        size_t opaque = 0;
        for (uint32_t p : s.pixels) {
            EXPECT_TRUE(p >> 24 == 0xFF || p == 0) << std::hex << p;
            opaque += p >> 24 == 0xFF;
        }
        EXPECT_GT(opaque, 0u);
        int px = -1, py = -1;
        ASSERT_EQ(vnc_get_pointer_position(client.get(), &px, &py), 0);
        EXPECT_EQ(px, x);
        EXPECT_EQ(py, y);
        EXPECT_EQ(wait_for_same_picture(peer, client.get()), "");
    }
    EXPECT_EQ(vnc_get_server_features(client.get()) & VNC_FEATURE_CURSOR, VNC_FEATURE_CURSOR);
    EXPECT_GE(proxy.rect_count(rfb::ENCODING_CURSOR), 2);
    EXPECT_EQ(vnc_get_status(client.get()), VNC_STATUS_CONNECTED) << vnc_last_error();
}

// Where the client's picture differs from the display: the bounding box of the differing pixels
// (x0, y0, x1, y1), or all -1 when none do.
std::vector<int> differing_box(const Image &got, const Image &want) {
    std::vector<int> box{-1, -1, -1, -1};
    if (got.width != want.width || got.height != want.height) return box;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            if (got.at(x, y) == want.at(x, y)) continue;
            if (box[0] < 0) box = {x, y, x, y};
            box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x),
                   std::max(box[3], y)};
        }
    return box;
}

TEST(XvncCursor, WithoutTheFeatureThePointerIsInThePicture) {
    REQUIRE_CURSOR_PEERS();
    XPeer peer;
    ASSERT_TRUE(peer.start_xvnc({})) << peer.error();
    ASSERT_EQ(paint_scene(peer), "") << peer.clients_log();
    ClientPtr client = new_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", peer.port(), nullptr), 0) << vnc_last_error();
    const auto [x, y] = OVER_TEXT;
    ASSERT_EQ(vnc_send_pointer(client.get(), x, y, 0), 0);
    // The picture settles with the pointer drawn in, which the display's own pixels lack: all of
    // the difference lies within a pointer's reach of its position.
    std::vector<int> box;
    EXPECT_TRUE(eventually([&] {
        box = differing_box(client_picture(client.get()), peer.capture());
        return box[0] >= x - 32 && box[1] >= y - 32 && box[2] <= x + 32 && box[3] <= y + 32;
    })) << "differing box "
        << box[0] << "," << box[1] << " to " << box[2] << "," << box[3]
        << " (-1: the picture equals the display, Xvnc drew no pointer)";
    EXPECT_EQ(vnc_get_cursor(client.get(), nullptr, 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(vnc_get_server_features(client.get()), 0);
}

}  // namespace
