// The test server against misbehaving raw socket clients (wrong security choices, bad responses,
// cut-short messages, silence) and in start and stop: it must drop only the offending connection,
// go on serving the next one, and stop promptly in every state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "rfb_bytes.h"
#include "server/test_server.h"
#include "test_server_raw_client.h"
#include "test_util.h"
#include "vnc_client.h"

namespace {

using vt::Bytes;
using vt::RawClient;
using namespace vt::test_server_wire;
namespace rfb = vt::rfb;

// The server still serves: a new connection completes its handshake and gets an update.
void expect_served(int port) {
    RawClient c(port);
    ASSERT_EQ(handshake(c, nullptr), expected_server_init());
    ASSERT_TRUE(c.send(update_request()));
    EXPECT_EQ(c.read(UPDATE_SIZE), expected_update());
}

// Waits short enough that the tests which wait them out take a fraction of a second, and long
// enough that a loaded machine still gets every byte that is sent in time.
constexpr test_server_waits SHORT_WAITS{400, 400, 400};

class TestServerRobustness : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL), 0); }
    void TearDown() override {
        vnc_test_server_stop();
        default_test_server().set_waits({});
    }
    int start(const char *password = nullptr) {
        const int port = vt::start_test_server(password);
        EXPECT_GT(port, 0);
        return port;
    }
};

TEST_F(TestServerRobustness, AuthenticationFailuresDropOnlyThatConnection) {
    const int port = start("sesame");
    {
        // Choosing None when only VNC Authentication is offered: closed, no SecurityResult.
        RawClient c(port);
        ASSERT_EQ(c.read_text(12), VERSION_38);
        ASSERT_TRUE(c.send(std::string(VERSION_38)));
        ASSERT_EQ(c.read(2), (Bytes{1, 2}));
        ASSERT_TRUE(c.send(Bytes{1}));
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        // A wrong response: SecurityResult failed without a reason, then closed.
        RawClient c(port);
        ASSERT_EQ(c.read_text(12), VERSION_38);
        ASSERT_TRUE(c.send(std::string(VERSION_38)));
        ASSERT_EQ(c.read(2), (Bytes{1, 2}));
        ASSERT_TRUE(c.send(Bytes{2}));
        const Bytes challenge = c.read(16);
        ASSERT_EQ(challenge.size(), 16u);
        ASSERT_TRUE(c.send(response_to(challenge, "sesamf")));
        EXPECT_EQ(c.read(4), rfb::u32_bytes(1));
        EXPECT_TRUE(c.closed_by_peer());
    }
    RawClient c(port);
    ASSERT_EQ(handshake(c, "sesame"), expected_server_init());
}

TEST_F(TestServerRobustness, ServerFailuresLeaveTheErrorTextAlone) {
    ASSERT_EQ(vnc_connect(nullptr, "127.0.0.1", 1, nullptr), -1);
    const std::string before = vnc_last_error();
    ASSERT_FALSE(before.empty());
    const int port = start("sesame");
    {
        RawClient c(port);
        ASSERT_EQ(c.read_text(12), VERSION_38);
        ASSERT_TRUE(c.send(std::string(VERSION_38)));
        ASSERT_EQ(c.read(2), (Bytes{1, 2}));
        ASSERT_TRUE(c.send(Bytes{2}));
        ASSERT_EQ(c.read(16).size(), 16u);
        ASSERT_TRUE(c.send(Bytes(16, 0)));
        EXPECT_EQ(c.read(4), rfb::u32_bytes(1));
    }
    {
        RawClient c(port);
        ASSERT_EQ(handshake(c, "sesame"), expected_server_init());
        ASSERT_TRUE(c.send(Bytes{5, 1}));
        c.half_close();
        EXPECT_TRUE(c.closed_by_peer());
    }
    vnc_test_server_stop();
    EXPECT_EQ(vnc_last_error(), before);
}

TEST_F(TestServerRobustness, CutShortBodiesDropOnlyThatConnection) {
    default_test_server().set_waits(SHORT_WAITS);
    const int port = start();
    struct Case {
        const char *what;
        Bytes partial;
    };
    const Case cases[] = {
        {"SetPixelFormat", Bytes{0, 0, 0, 0, 32, 24}},
        {"SetEncodings header", Bytes{2, 0}},
        {"SetEncodings list", Bytes{2, 0, 0, 3, 0, 0, 0, 16, 0, 0}},
        {"FramebufferUpdateRequest", Bytes{3, 1, 0, 0, 0}},
        {"KeyEvent", Bytes{4, 1, 0, 0, 0, 0}},
        {"PointerEvent", Bytes{5, 1, 0, 10}},
        {"ClientCutText header", Bytes{6, 0, 0, 0, 0, 0}},
        {"ClientCutText long text", rfb::cat({client_cut_text_header(100000), Bytes(5000, 4)})},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        RawClient c(port);
        ASSERT_EQ(handshake(c, nullptr), expected_server_init());
        ASSERT_TRUE(c.send(k.partial));
        c.half_close();
        EXPECT_TRUE(c.closed_by_peer());
    }
    // A body that simply stops coming is dropped when its time-out runs out.
    {
        RawClient c(port);
        ASSERT_EQ(handshake(c, nullptr), expected_server_init());
        ASSERT_TRUE(c.send(Bytes{4, 1, 0}));
        EXPECT_TRUE(c.closed_by_peer(4000));
    }
    // So is a list of 65535 encodings that stops after its header, at the first missed one.
    {
        RawClient c(port);
        ASSERT_EQ(handshake(c, nullptr), expected_server_init());
        ASSERT_TRUE(c.send(Bytes{2, 0, 0xFF, 0xFF}));
        EXPECT_TRUE(c.closed_by_peer(3000));
    }
    EXPECT_EQ(events(), "[]");
    expect_served(port);
}

// A client that pauses inside a message for longer than the server waits for a body, then sends
// the rest. The messages are filled with KeyEvent type bytes, so any byte of the rest taken for a
// new message would record an event; the server must drop the connection instead.
TEST_F(TestServerRobustness, MessagesStalledPastTheBodyTimeOutDropTheConnection) {
    default_test_server().set_waits(SHORT_WAITS);
    const int port = start();
    auto filled = [](Bytes head, size_t body) {
        head.resize(head.size() + body, rfb::KEY_EVENT);
        return head;
    };
    struct Case {
        const char *what;
        Bytes message;
        size_t stall_at;  // bytes sent before the pause
    };
    const Case cases[] = {
        {"SetPixelFormat", filled({0}, 19), 6},
        {"SetEncodings list", filled({rfb::SET_ENCODINGS, 0, 0, 3}, 12), 10},
        {"FramebufferUpdateRequest", filled({rfb::UPDATE_REQUEST}, 9), 5},
        {"KeyEvent", filled({rfb::KEY_EVENT}, 7), 4},
        {"PointerEvent", filled({rfb::POINTER_EVENT}, 5), 3},
        {"ClientCutText short text", filled(client_cut_text_header(64), 64), 8 + 20},
        {"ClientCutText 65535-byte text", filled(client_cut_text_header(65535), 65535), 8 + 30000},
        {"ClientCutText long text", filled(client_cut_text_header(100000), 100000), 8 + 5000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        RawClient c(port);
        ASSERT_EQ(handshake(c, nullptr), expected_server_init());
        const auto split = k.message.begin() + static_cast<std::ptrdiff_t>(k.stall_at);
        ASSERT_TRUE(c.send(Bytes(k.message.begin(), split)));
        // Ten times the body wait is ample for the drop to show.
        const bool dropped = c.closed_by_peer(4000);
        EXPECT_TRUE(dropped);
        if (!dropped) {
            // Show what the server made of the rest: the answered request proves it was parsed.
            ASSERT_TRUE(c.send(rfb::cat({Bytes(split, k.message.end()), update_request()})));
            c.read(UPDATE_SIZE);
        }
        const std::string recorded = events();
        EXPECT_EQ(recorded, "[]") << std::count(recorded.begin(), recorded.end(), '{')
                                  << " events recorded";
    }
    expect_served(port);
}

TEST_F(TestServerRobustness, ClosedAndSilentClientsInTheHandshakeAreDropped) {
    default_test_server().set_waits(SHORT_WAITS);
    const int port = start("sesame");
    {
        RawClient c(port);
        ASSERT_EQ(c.read_text(12), VERSION_38);
        c.half_close();
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        RawClient c(port);
        ASSERT_EQ(c.read_text(12), VERSION_38);
        ASSERT_TRUE(c.send(std::string("RFB 00")));  // part of a version, then silence
        EXPECT_TRUE(c.closed_by_peer(4000));
    }
    RawClient c(port);
    ASSERT_EQ(handshake(c, "sesame"), expected_server_init());
}

// The waits that stop must cut short are seconds long (5000 ms handshake reads, an accept without
// end), so a stop that returns within one second shows they were cut short.
constexpr auto PROMPT = std::chrono::milliseconds(1000);

template <typename F>
std::chrono::steady_clock::duration timed(F &&f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - t0;
}

TEST_F(TestServerRobustness, StopIsPromptInEveryState) {
    EXPECT_EQ(vnc_test_server_stop(), 0);  // nothing started
    start();
    EXPECT_LT(timed([] { EXPECT_EQ(vnc_test_server_stop(), 0); }), PROMPT);

    // Waiting for the client's ProtocolVersion.
    int port = start();
    {
        RawClient c(port);
        ASSERT_EQ(c.read_text(12), VERSION_38);
        EXPECT_LT(timed([] { EXPECT_EQ(vnc_test_server_stop(), 0); }), PROMPT);
        EXPECT_TRUE(c.closed_by_peer());
    }
    // Waiting for messages in the loop, and with a second client still in the listen backlog.
    port = start();
    {
        RawClient c(port);
        ASSERT_EQ(handshake(c, nullptr), expected_server_init());
        RawClient waiting(port);
        ASSERT_TRUE(waiting.ok());
        EXPECT_LT(timed([] { EXPECT_EQ(vnc_test_server_stop(), 0); }), PROMPT);
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_TRUE(waiting.closed_by_peer());
    }
    // With a 1 MiB answer in flight that the client does not read.
    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_HUGE_CUT_TEXT), 0);
    port = start();
    {
        RawClient c(port);
        ASSERT_EQ(handshake(c, nullptr), expected_server_init());
        ASSERT_TRUE(c.send(update_request()));
        ASSERT_EQ(c.read(8).size(), 8u);
        EXPECT_LT(timed([] { EXPECT_EQ(vnc_test_server_stop(), 0); }), PROMPT);
    }
    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL), 0);
}

TEST_F(TestServerRobustness, StartFailsOnAPortInUseAndLeavesTheServerStopped) {
    int port;
    {
        vt::LoopbackListener holder;
        port = holder.port();
        ASSERT_GT(port, 0);
        EXPECT_EQ(vnc_test_server_start(port, nullptr), -1);
        EXPECT_EQ(vnc_test_server_port(), -1);
        EXPECT_EQ(vnc_test_server_stop(), 0);
    }
    // Port 0 lets the system choose.
    EXPECT_EQ(vnc_test_server_start(0, nullptr), 0);
    EXPECT_EQ(vnc_test_server_stop(), 0);
    // Only the low 16 bits of the port count.
    EXPECT_EQ(vnc_test_server_start(port + 65536, nullptr), 0);
    EXPECT_EQ(vnc_test_server_port(), port);
    expect_served(port);
}

TEST_F(TestServerRobustness, StartWhileRunningRestartsWithAnEmptyRecorder) {
    const int first = start();
    {
        RawClient c(first);
        ASSERT_EQ(handshake(c, nullptr), expected_server_init());
        ASSERT_TRUE(c.send(rfb::cat({key_event(1, 7), update_request()})));
        ASSERT_EQ(c.read(UPDATE_SIZE).size(), UPDATE_SIZE);
    }
    const int second = start("pw");
    EXPECT_EQ(events(), "[]");
    RawClient old(first);
    EXPECT_FALSE(old.ok());
    RawClient c(second);
    ASSERT_EQ(handshake(c, "pw"), expected_server_init());
}

}  // namespace
