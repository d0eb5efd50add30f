// The client against x11vnc serving an Xvfb display, told to speak each protocol version it
// offers (3.3, 3.7, 3.8), with and without VNC Authentication, and with a wrong password.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "client_checks.h"
#include "rfb_proxy.h"
#include "x_peers.h"

namespace {

using namespace interop;

// Each case starts its own x11vnc on a private display and skips when the needed programs are
// missing. One suite connects through a recording proxy and checks the version reply, size, pixels
// and status; the other connects directly with a wrong password and expects an error.
struct VersionCase {
    const char *name;
    const char *version;  // x11vnc's -rfbversion: the greeting the client answers
    // Given to both server and client; empty starts x11vnc with -nopw. Never null, because
    // peer_config builds a std::string from it.
    const char *password;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in VersionCase's namespace.
void PrintTo(const VersionCase &c, std::ostream *os) {
    *os << c.name;
}

class X11vncHandshake : public ::testing::TestWithParam<VersionCase> {};

TEST_P(X11vncHandshake, AnswersTheServersVersionAndShowsTheScreen) {
    INTEROP_REQUIRE_SERVER(ServerKind::X11vnc);
    const VersionCase &c = GetParam();
    XPeer peer;
    ASSERT_TRUE(peer.start_x11vnc(peer_config(c.password, c.version))) << peer.error();
    ASSERT_TRUE(peer.hide_root_cursor() && peer.fill_root("#806020")) << peer.clients_log();
    // The peer must be started first: its port is -1 until then.
    RfbProxy proxy({peer.port(), {}, 0});  // only watches: records the client's version reply
    ASSERT_TRUE(proxy.start());
    ClientPtr client = new_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", proxy.port(), c.password), 0)
        << vnc_last_error();
    // Index 2 is the minor digit, so "3.7" expects "RFB 003.007\n".
    EXPECT_EQ(proxy.client_version(), std::string("RFB 003.00") + c.version[2] + "\n");
    int w = 0, h = 0;
    EXPECT_EQ(vnc_get_dimensions(client.get(), &w, &h), 0);
    // PeerConfig's default size, which peer_config leaves unchanged.
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_EQ(wait_for_same_picture(peer, client.get()), "");
    // Checked last, to catch a connection lost while the pictures were compared.
    EXPECT_EQ(vnc_get_status(client.get()), VNC_STATUS_CONNECTED) << vnc_last_error();
}

INSTANTIATE_TEST_SUITE_P(VersionsAndSecurityTypes, X11vncHandshake,
                         ::testing::Values(VersionCase{"V33None", "3.3", ""},
                                           VersionCase{"V33VncAuth", "3.3", "pa55word"},
                                           VersionCase{"V37None", "3.7", ""},
                                           VersionCase{"V37VncAuth", "3.7", "pa55word"},
                                           VersionCase{"V38None", "3.8", ""},
                                           VersionCase{"V38VncAuth", "3.8", "pa55word"}),
                         [](const auto &info) { return std::string(info.param.name); });

class X11vncRefusesAuthentication : public ::testing::TestWithParam<const char *> {};

TEST_P(X11vncRefusesAuthentication, AWrongPassword) {
    INTEROP_REQUIRE_SERVER(ServerKind::X11vnc);
    XPeer peer;
    ASSERT_TRUE(peer.start_x11vnc(peer_config("pa55word", GetParam()))) << peer.error();
    ClientPtr client = new_client();
    // Both passwords differ within the first eight characters, all that VNC Authentication uses.
    EXPECT_EQ(vnc_connect(client.get(), "127.0.0.1", peer.port(), "password"), -1);
    EXPECT_STREQ(vnc_last_error(), "VNC Authentication failed");
    EXPECT_EQ(vnc_get_status(client.get()), VNC_STATUS_ERROR);
}

INSTANTIATE_TEST_SUITE_P(EachVersion, X11vncRefusesAuthentication,
                         ::testing::Values("3.3", "3.7", "3.8"), [](const auto &info) {
                             // Test names cannot contain a dot, so "3.7" becomes "V37".
                             std::string v = info.param;
                             return "V" + v.substr(0, 1) + v.substr(2, 1);
                         });

}  // namespace
