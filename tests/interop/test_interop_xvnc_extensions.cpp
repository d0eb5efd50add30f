// Xvnc's extensions: the client resizing its screen (ExtendedDesktopSize and SetDesktopSize), where
// the X display takes the new size (xdpyinfo says so) and the client's framebuffer follows and
// shows the display's pixels exactly, and back; and text typed through scancodes (QEMU Extended
// Key Event, which Xvnc also takes) arriving in an xterm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client_checks.h"
#include "x_peers.h"

namespace {

using namespace interop;

// The root window's size as the X server reports it ("dimensions:    1024x768 pixels ...").
std::string x_dimensions(XPeer &peer) {
    const std::string out = peer.file("xdpyinfo.txt");
    std::remove(out.c_str());  // the output is appended to the file
    if (peer.run({"xdpyinfo"}, 10000, out) != 0) return "xdpyinfo failed";
    const std::string text = read_file(out);
    const size_t at = text.find("dimensions:");
    if (at == std::string::npos) return "no dimensions in xdpyinfo's output";
    const size_t from = text.find_first_not_of(" \t", at + 11);
    const size_t to = text.find(" pixels", from);
    if (from == std::string::npos || to == std::string::npos) return "unreadable dimensions";
    return text.substr(from, to - from);
}

TEST(XvncDesktopResize, ClientResizesTheScreenAndBack) {
    INTEROP_REQUIRE_SERVER(ServerKind::Xvnc);
    INTEROP_REQUIRE({"xdpyinfo", "x11-utils"});
    XPeer peer;
    ASSERT_TRUE(peer.start_xvnc({})) << peer.error();
    ASSERT_TRUE(peer.hide_root_cursor() && peer.fill_root("#2060a0"));
    ClientPtr client = new_client();
    vnc_client *c = client.get();
    ASSERT_EQ(vnc_set_features(c, VNC_FEATURE_DESKTOP_RESIZE), 0);
    ASSERT_EQ(vnc_connect(c, "127.0.0.1", peer.port(), nullptr), 0) << vnc_last_error();
    ASSERT_EQ(vnc_sync(c, 10000), 0) << vnc_last_error();
    EXPECT_EQ(vnc_get_server_features(c), VNC_FEATURE_DESKTOP_RESIZE);
    vnc_screen screen{};
    ASSERT_EQ(vnc_get_screen_layout(c, &screen, 1), 1);
    EXPECT_EQ(screen.x, 0);
    EXPECT_EQ(screen.y, 0);
    EXPECT_EQ(screen.width, 320);
    EXPECT_EQ(screen.height, 240);
    const uint32_t id = screen.id;
    ASSERT_EQ(wait_for_same_picture(peer, c), "");

    struct Step {
        int w, h;
        const char *colour;
    };
    for (Step s : {Step{1024, 768, "#a06020"}, Step{320, 240, "#20a060"}}) {
        const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
        ASSERT_EQ(vnc_request_desktop_size(c, s.w, s.h, 10000), VNC_RESIZE_OK)
            << size << ": " << vnc_client_error(c);
        int w = 0, h = 0;
        ASSERT_EQ(vnc_get_dimensions(c, &w, &h), 0);
        EXPECT_EQ(w, s.w);
        EXPECT_EQ(h, s.h);
        ASSERT_EQ(vnc_get_screen_layout(c, &screen, 1), 1);
        EXPECT_EQ(screen.id, id) << "the screen keeps its id";
        EXPECT_EQ(screen.width, s.w);
        EXPECT_EQ(screen.height, s.h);
        std::string seen;
        EXPECT_TRUE(eventually([&] { return (seen = x_dimensions(peer)) == size; }, 5000))
            << "the X display is " << seen << ", not " << size;
        ASSERT_TRUE(peer.fill_root(s.colour));
        EXPECT_EQ(wait_for_same_picture(peer, c), "") << size;
    }
    EXPECT_EQ(vnc_get_status(c), VNC_STATUS_CONNECTED) << vnc_last_error();
}

// A size Xvnc cannot take comes back as its refusal, and nothing changes.
TEST(XvncDesktopResize, RefusedSizeLeavesTheScreenAsItWas) {
    INTEROP_REQUIRE_SERVER(ServerKind::Xvnc);
    INTEROP_REQUIRE({"xdpyinfo", "x11-utils"});
    XPeer peer;
    ASSERT_TRUE(peer.start_xvnc({})) << peer.error();
    ClientPtr client = new_client();
    vnc_client *c = client.get();
    ASSERT_EQ(vnc_set_features(c, VNC_FEATURE_DESKTOP_RESIZE), 0);
    ASSERT_EQ(vnc_connect(c, "127.0.0.1", peer.port(), nullptr), 0) << vnc_last_error();
    ASSERT_EQ(vnc_sync(c, 10000), 0) << vnc_last_error();
    const int status = vnc_request_desktop_size(c, 65535, 65535, 10000);
    EXPECT_GT(status, VNC_RESIZE_OK) << vnc_client_error(c);
    int w = 0, h = 0;
    ASSERT_EQ(vnc_get_dimensions(c, &w, &h), 0);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_EQ(x_dimensions(peer), "320x240");
    RecordProperty("xvnc_status", status);  // seen: 1, prohibited
}

TEST(XvncScancodes, TextTypedThroughScancodesReachesAnXterm) {
    INTEROP_REQUIRE_SERVER(ServerKind::Xvnc);
    INTEROP_REQUIRE({"xterm", "xterm"}, {"xdotool", "xdotool"});
    XPeer peer;
    ASSERT_TRUE(peer.start_xvnc({})) << peer.error();
    const std::string typed = peer.start_line_catcher();
    ASSERT_NE(typed, "") << peer.error();
    ClientPtr client = new_client();
    vnc_client *c = client.get();
    ASSERT_EQ(vnc_set_features(c, VNC_FEATURE_QEMU_KEYS), 0);
    ASSERT_EQ(vnc_connect(c, "127.0.0.1", peer.port(), nullptr), 0) << vnc_last_error();
    ASSERT_EQ(vnc_sync(c, 10000), 0) << vnc_last_error();
    ASSERT_EQ(vnc_get_server_features(c), VNC_FEATURE_QEMU_KEYS);
    ASSERT_EQ(vnc_set_scancode_typing(c, 1), 0);
    // No window manager: the keyboard follows the pointer, so the pointer goes over the xterm.
    ASSERT_EQ(vnc_send_pointer(c, 60, 30, 0), 0);
    ASSERT_TRUE(eventually([&] { return peer.pointer_is_at(60, 30); }))
        << "the pointer did not arrive over the xterm";
    // Every printable ASCII character has a key (capitals and shifted symbols with Shift sent as
    // a scancode); é has none and goes as its keysym.
    const std::string text = "Hello, World! ~|{}<>?_+ 0123 \"quoted\" `-=[]\\;',./ caf\xc3\xa9";
    EXPECT_EQ(vnc_type_text(c, (text + "\n").c_str()), static_cast<int>(text.size()) - 1 + 1);
    EXPECT_TRUE(eventually([&] { return access(typed.c_str(), F_OK) == 0; }))
        << "no line arrived; X clients wrote: " << tail_of(peer.file("xclients.log"));
    EXPECT_EQ(read_file(typed), text);
}

}  // namespace
