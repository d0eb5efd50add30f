// The client against Xvnc (tigervnc-standalone-server), a real server with its own X display:
// every protocol version and security type it speaks, and a desktop resize. Its encoders are
// checked in test_interop_encoders.cpp, input and clipboard in test_interop_input.cpp.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "client_checks.h"
#include "rfb_proxy.h"
#include "x_peers.h"

namespace {

using namespace interop;

#define REQUIRE_XVNC() INTEROP_REQUIRE_SERVER(ServerKind::Xvnc)

struct HandshakeCase {
    const char *name;
    int minor;  // the version the client is greeted with; Xvnc then speaks what the client answers
    const char *server_password;  // empty: Xvnc offers only None
    bool offer_none_too;          // with a password, Xvnc offers VncAuth and None
    const char *client_password;
    int security_type;  // the type the connection must use
};

void PrintTo(const HandshakeCase &c, std::ostream *os) {
    *os << c.name;
}

class XvncHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(XvncHandshake, ConnectsInTheGreetedVersionAndShowsTheScreen) {
    REQUIRE_XVNC();
    const HandshakeCase &c = GetParam();
    PeerConfig cfg = peer_config(c.server_password);
    cfg.offer_none_too = c.offer_none_too;
    XPeer peer;
    ASSERT_TRUE(peer.start_xvnc(cfg)) << peer.error();
    ASSERT_TRUE(peer.hide_root_cursor() && peer.fill_root("#c04080"));
    RfbProxy proxy({peer.port(), {}, c.minor});
    ASSERT_TRUE(proxy.start());
    ClientPtr client = new_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", proxy.port(), c.client_password), 0)
        << vnc_last_error();
    char reply[13];
    std::snprintf(reply, sizeof reply, "RFB 003.%03d\n", c.minor);
    EXPECT_EQ(proxy.client_version(), reply);
    EXPECT_EQ(proxy.security_type(), c.security_type);
    int w = 0, h = 0;
    EXPECT_EQ(vnc_get_dimensions(client.get(), &w, &h), 0);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_EQ(wait_for_same_picture(peer, client.get()), "");
    EXPECT_EQ(vnc_disconnect(client.get()), 0);
    EXPECT_EQ(vnc_get_status(client.get()), VNC_STATUS_DISCONNECTED);
}

constexpr const char *PW = "s3cret!";

INSTANTIATE_TEST_SUITE_P(
    VersionsAndSecurityTypes, XvncHandshake,
    ::testing::Values(HandshakeCase{"V33None", 3, "", false, "", 1},
                      HandshakeCase{"V33VncAuth", 3, PW, false, PW, 2},
                      HandshakeCase{"V37None", 7, "", false, "", 1},
                      HandshakeCase{"V37VncAuth", 7, PW, false, PW, 2},
                      HandshakeCase{"V38None", 8, "", false, "", 1},
                      HandshakeCase{"V38VncAuth", 8, PW, false, PW, 2},
                      // Both offered: the client takes VncAuth when it has a password, else None.
                      HandshakeCase{"V37BothOfferedNoPassword", 7, PW, true, nullptr, 1},
                      HandshakeCase{"V38BothOfferedNoPassword", 8, PW, true, nullptr, 1},
                      HandshakeCase{"V38BothOfferedPassword", 8, PW, true, PW, 2}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase {
    const char *name;
    int minor;
    const char *password;  // what the client offers; the server's is "s3cret!"
};

void PrintTo(const RefusalCase &c, std::ostream *os) {
    *os << c.name;
}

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
    EXPECT_GE(proxy.rect_count(rfb::ENCODING_DESKTOP_SIZE), 2);
}

// Xvnc answers a whole-screen request within a fraction of a millisecond on loopback and sends
// nothing more while its screen stays still, so vnc_sync must take an answer that is in before the
// caller, back from sending the request, looks. A client that counted after its send was seen to
// time out in 1 to 5 runs of 10 right after connecting, with and without a pointer event first.
// Straight to Xvnc: a proxy's extra hop delays the answer enough to hide that.
TEST(XvncSync, AnswersRightAfterConnecting) {
    REQUIRE_XVNC();
    INTEROP_REQUIRE({"xdotool", "xdotool"});
    XPeer peer;
    ASSERT_TRUE(peer.start_xvnc({})) << peer.error();
    // Each run takes some 40 ms when answered; three time-outs are enough to tell.
    constexpr int RUNS = 40;
    std::string failures;
    int timed_out = 0;
    for (int run = 0; run < RUNS && timed_out < 3; ++run) {
        const bool pointer_event = run % 2 == 0;
        ASSERT_EQ(peer.run({"xdotool", "mousemove", std::to_string(20 + 7 * run), "60"}), 0);
        ClientPtr client = new_client();
        ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", peer.port(), nullptr), 0)
            << vnc_last_error();
        int x, y, w, h;
        ASSERT_TRUE(
            eventually([&] { return vnc_get_dirty_rect(client.get(), &x, &y, &w, &h); }, 5000))
            << "no first update";
        if (pointer_event) {
            EXPECT_EQ(vnc_send_pointer(client.get(), 150, 110, 0), 0);
        }
        if (vnc_sync(client.get(), 1500) != 0) {
            ++timed_out;
            failures += "run " + std::to_string(run) + (pointer_event ? " (pointer)" : "") + ": " +
                        vnc_client_error(client.get()) + "\n";
        }
        EXPECT_EQ(vnc_disconnect(client.get()), 0);
    }
    EXPECT_EQ(failures, "");
}

}  // namespace
