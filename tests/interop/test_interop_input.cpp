// Input and clipboard through real servers: text typed by the client arrives in an xterm,
// clicks arrive in a window at the right place, and clipboard text crosses in each direction
// the server supports.
// Xvnc injects input itself, x11vnc through the XTEST extension of Xvfb; both are checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_checks.h"
#include "x_peers.h"

namespace {

using namespace interop;

class RealServerInput : public ::testing::TestWithParam<ServerKind> {
   protected:
    // Starts the server of this test's kind; false (with the reason in error) when it did not.
    bool start(XPeer &peer) { return peer.start_server(GetParam(), PeerConfig{}); }
};

TEST_P(RealServerInput, TypedTextReachesAnXterm) {
    INTEROP_REQUIRE_SERVER(GetParam());
    INTEROP_REQUIRE({"xterm", "xterm"}, {"xdotool", "xdotool"});
    XPeer peer;
    ASSERT_TRUE(start(peer)) << peer.error();
    const std::string typed = peer.start_line_catcher();
    ASSERT_NE(typed, "") << peer.error();
    ClientPtr client = new_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", peer.port(), nullptr), 0) << vnc_last_error();
    // No window manager: the keyboard follows the pointer, so the pointer goes over the xterm.
    ASSERT_EQ(vnc_send_pointer(client.get(), 60, 30, 0), 0);
    ASSERT_TRUE(eventually([&] { return peer.pointer_is_at(60, 30); }))
        << "the pointer did not arrive over the xterm";
    // Capitals and shifted symbols are sent as their keysyms alone, without a Shift press; é as
    // its Latin-1 keysym and € as a Unicode keysym (0x010020AC), which the xterm, in a UTF-8
    // locale, writes back as UTF-8.
    const std::string text =
        "Hello, World! ~|{}<>?_+ 0123 \"quoted\" a\tb caf\xc3\xa9 \xe2\x82\xac"
        "5";
    const int characters = static_cast<int>(text.size()) - 1 - 2;  // é is 2 bytes, € 3
    EXPECT_EQ(vnc_type_text(client.get(), (text + "\n").c_str()), characters + 1);
    EXPECT_TRUE(eventually([&] { return access(typed.c_str(), F_OK) == 0; }))
        << "no line arrived; X clients wrote: " << tail_of(peer.file("xclients.log"));
    EXPECT_EQ(read_file(typed), text);
}

TEST_P(RealServerInput, ClicksReachAWindowWhereThePointerIs) {
    INTEROP_REQUIRE_SERVER(GetParam());
    INTEROP_REQUIRE({"xev", "x11-utils"}, {"xdotool", "xdotool"});
    XPeer peer;
    ASSERT_TRUE(start(peer)) << peer.error();
    std::string log = peer.file("xev.txt");
    ASSERT_TRUE(peer.start(
        {"xev", "-name", "clicks", "-geometry", "120x90+40+30", "-event", "button"}, log));
    ASSERT_NE(peer.wait_for_window("clicks"), "");
    ClientPtr client = new_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", peer.port(), nullptr), 0) << vnc_last_error();
    ASSERT_EQ(vnc_send_pointer(client.get(), 70, 50, 0), 0);
    ASSERT_EQ(vnc_send_pointer(client.get(), 70, 50, 1), 0);  // left button down
    ASSERT_EQ(vnc_send_pointer(client.get(), 70, 50, 0), 0);
    ASSERT_EQ(vnc_send_pointer(client.get(), 100, 80, 0), 0);
    ASSERT_EQ(vnc_send_pointer(client.get(), 100, 80, 4), 0);  // right button down
    ASSERT_EQ(vnc_send_pointer(client.get(), 100, 80, 0), 0);
    const std::vector<std::string> want = {"press 1 at (70,50)", "release 1 at (70,50)",
                                           "press 3 at (100,80)", "release 3 at (100,80)"};
    EXPECT_TRUE(eventually([&] { return button_events(read_file(log)).size() >= want.size(); }));
    EXPECT_EQ(button_events(read_file(log)), want) << read_file(log);
}

// The text that X clients can paste after the server took the client's ClientCutText. Xvnc
// owns the CLIPBOARD selection; x11vnc (0.9.16 on Xvfb) was seen to store the text only in the
// root window's CUT_BUFFER0, where xprop shows it with C escapes (\351 for the Latin-1 é).
std::string text_pasted_in_x(XPeer &peer, ServerKind kind) {
    std::string out = peer.file("paste.txt");
    std::remove(out.c_str());
    if (kind == ServerKind::Xvnc) {
        peer.run({"xclip", "-o", "-selection", "clipboard", "-target", "STRING"}, 3000, out);
        return read_file(out);
    }
    peer.run({"xprop", "-root", "-notype", "CUT_BUFFER0"}, 3000, out);
    std::string line = read_file(out), text;
    size_t open = line.find(" = \""), close = line.rfind('"');
    if (open == std::string::npos || close <= open + 3) return "";
    for (size_t i = open + 4; i < close; ++i) {
        if (line[i] != '\\' || i + 1 >= close) {
            text += line[i];
        } else if (line[i + 1] >= '0' && line[i + 1] <= '7' && i + 3 < close) {
            text += static_cast<char>(std::stoi(line.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            text += line[++i];
        }
    }
    return text;
}

TEST_P(RealServerInput, ClientClipboardTextReachesX) {
    INTEROP_REQUIRE_SERVER(GetParam());
    INTEROP_REQUIRE({"xclip", "xclip"}, {"xprop", "x11-utils"});
    XPeer peer;
    ASSERT_TRUE(start(peer)) << peer.error();
    ClientPtr client = new_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", peer.port(), nullptr), 0) << vnc_last_error();
    const std::string text = "from vncdrive: caf\xe9 1.1.0";  // Latin-1, as RFB defines it
    ASSERT_EQ(vnc_send_client_cut_text(client.get(), text.data(), static_cast<int>(text.size())),
              0);
    std::string pasted;
    EXPECT_TRUE(eventually([&] { return (pasted = text_pasted_in_x(peer, GetParam())) == text; }))
        << "X pastes: " << pasted;
}

INSTANTIATE_TEST_SUITE_P(BothServers, RealServerInput,
                         ::testing::Values(ServerKind::Xvnc, ServerKind::X11vnc),
                         [](const auto &info) { return std::string(server_name(info.param)); });

// Only Xvnc: x11vnc (0.9.16 on Xvfb) was seen never to ask for a selection that an X client
// owns, nor to send ServerCutText when CUT_BUFFER0 changes.
TEST(XvncClipboard, XClipboardTextReachesTheClient) {
    INTEROP_REQUIRE_SERVER(ServerKind::Xvnc);
    INTEROP_REQUIRE({"xclip", "xclip"});
    XPeer peer;
    ASSERT_TRUE(peer.start_xvnc(PeerConfig{})) << peer.error();
    ClientPtr client = new_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", peer.port(), nullptr), 0) << vnc_last_error();
    const std::string text = "from X: line one\nline two";
    write_file(peer.file("copy.txt"), text);
    ASSERT_TRUE(peer.start({"xclip", "-i", "-quiet", "-selection", "clipboard"}, "",
                           peer.file("copy.txt")));
    std::string got;
    EXPECT_TRUE(eventually([&] {
        char buf[256];
        int n = vnc_get_clipboard_text(client.get(), buf, sizeof buf);
        got.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        return got == text;
    })) << "client holds: "
        << got;
    EXPECT_EQ(vnc_get_status(client.get()), VNC_STATUS_CONNECTED) << vnc_last_error();
}

}  // namespace
