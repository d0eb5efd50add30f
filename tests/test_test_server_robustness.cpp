// The test server at the byte level, driven by a raw socket client: the handshake in each protocol
// version, the exact update and clipboard bytes, malformed and cut-short client messages, and
// start and stop in every state. The server must drop only the offending connection and go on.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "mock_raw_client.h"
#include "rfb_bytes.h"
#include "test_util.h"
#include "vnc_client.h"

namespace {

using vt::Bytes;
using vt::RawClient;
namespace rfb = vt::rfb;

constexpr char VERSION_38[] = "RFB 003.008\n";
constexpr char NAME[] = "TarnwickMockVNC";
constexpr size_t UPDATE_SIZE = 4144;

Bytes expected_server_init() {
    return rfb::server_init(640, 480, NAME);
}

// The default update, built from the documented layout rather than from the server's code.
Bytes expected_update() {
    Bytes b = rfb::update_header(2);
    rfb::bytes(b, rfb::rect(0, 0, 32, 32, 0));
    for (int r = 0; r < 32; ++r) {
        for (int c = 0; c < 32; ++c) rfb::pixel(b, 0xFF0000FFu | (r << 19) | (c << 11));
    }
    rfb::bytes(b, rfb::rect(40, 40, 32, 32, 2));
    rfb::u32(b, 1);
    rfb::pixel(b, 0xFF00FF00u);
    rfb::pixel(b, 0xFFFF0000u);
    for (uint16_t v : {4, 4, 24, 24}) rfb::u16(b, v);
    return b;
}

Bytes key_event(uint8_t down, uint32_t keysym) {
    Bytes b{rfb::KEY_EVENT, down, 0, 0};
    rfb::u32(b, keysym);
    return b;
}
Bytes pointer_event(uint8_t mask, uint16_t x, uint16_t y) {
    Bytes b{rfb::POINTER_EVENT, mask};
    rfb::u16(b, x);
    rfb::u16(b, y);
    return b;
}
Bytes update_request() {
    return {rfb::UPDATE_REQUEST, 1, 0, 0, 0, 0, 0, 10, 0, 10};
}
Bytes client_cut_text_header(uint32_t length) {
    Bytes b{rfb::CLIENT_CUT_TEXT, 0, 0, 0};
    rfb::u32(b, length);
    return b;
}

Bytes response_to(const Bytes &challenge, const char *password) {
    Bytes r(16);
    vnc_des_encrypt_challenge(challenge.data(), password, r.data());
    return r;
}

std::string events() {
    std::vector<char> buf(10242);
    if (vnc_test_server_get_events(buf.data(), static_cast<int>(buf.size())) < 0) return "?";
    return buf.data();
}

// A 3.8 handshake up to and including ServerInit; the security type follows from the password.
void handshake(RawClient &c, const char *password) {
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.read_text(12), VERSION_38);
    ASSERT_TRUE(c.send(std::string(VERSION_38)));
    const bool auth = password != nullptr;
    ASSERT_EQ(c.read(2), (Bytes{1, static_cast<uint8_t>(auth ? 2 : 1)}));
    ASSERT_TRUE(c.send(Bytes{static_cast<uint8_t>(auth ? 2 : 1)}));
    if (auth) {
        const Bytes challenge = c.read(16);
        ASSERT_EQ(challenge.size(), 16u);
        ASSERT_TRUE(c.send(response_to(challenge, password)));
    }
    ASSERT_EQ(c.read(4), rfb::u32_bytes(0));
    ASSERT_TRUE(c.send(Bytes{1}));
    ASSERT_EQ(c.read(expected_server_init().size()), expected_server_init());
}

// The server still serves: a new connection completes its handshake and gets an update.
void expect_served(int port) {
    RawClient c(port);
    handshake(c, nullptr);
    ASSERT_TRUE(c.send(update_request()));
    EXPECT_EQ(c.read(UPDATE_SIZE), expected_update());
}

class TestServerWire : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL), 0); }
    void TearDown() override { vnc_test_server_stop(); }
    int start(const char *password = nullptr) {
        const int port = vt::start_test_server(password);
        EXPECT_GT(port, 0);
        return port;
    }
};

TEST_F(TestServerWire, SecurityStageFollowsTheClientsVersion) {
    enum class flow { list_then_result, list_result_after_auth_only, type_only };
    struct Case {
        const char *reply;
        const char *password;
        flow expected;
    };
    const Case cases[] = {
        {"RFB 003.008\n", nullptr, flow::list_then_result},
        {"RFB 003.008\n", "pw", flow::list_then_result},
        {"RFB 003.009\n", nullptr, flow::list_then_result},
        {"not a reply!", nullptr, flow::list_then_result},
        {"not a reply!", "pw", flow::list_then_result},
        {"RFB 003.007\n", nullptr, flow::list_result_after_auth_only},
        {"RFB 003.007\n", "pw", flow::list_result_after_auth_only},
        {"RFB 003.003\n", nullptr, flow::type_only},
        {"RFB 003.003\n", "pw", flow::type_only},
        {"RFB 003.005\n", "pw", flow::type_only},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.reply << " password " << (k.password ? "yes" : "no"));
        const int port = start(k.password);
        RawClient c(port);
        ASSERT_EQ(c.read_text(12), VERSION_38);
        ASSERT_TRUE(c.send(std::string(k.reply)));
        const uint8_t type = k.password ? 2 : 1;
        if (k.expected == flow::type_only) {
            ASSERT_EQ(c.read(4), rfb::u32_bytes(type));
        } else {
            ASSERT_EQ(c.read(2), (Bytes{1, type}));
            ASSERT_TRUE(c.send(Bytes{type}));
        }
        if (k.password) {
            const Bytes challenge = c.read(16);
            ASSERT_EQ(challenge.size(), 16u);
            ASSERT_TRUE(c.send(response_to(challenge, k.password)));
            ASSERT_EQ(c.read(4), rfb::u32_bytes(0));
        } else if (k.expected == flow::list_then_result) {
            ASSERT_EQ(c.read(4), rfb::u32_bytes(0));
        }
        // Had the server sent a SecurityResult too many or too few, ServerInit would not line up.
        ASSERT_TRUE(c.send(Bytes{1}));
        EXPECT_EQ(c.read(expected_server_init().size()), expected_server_init());
        vnc_test_server_stop();
    }
}

TEST_F(TestServerWire, EmptyPasswordOffersNone) {
    const int port = start("");
    RawClient c(port);
    handshake(c, nullptr);
}

TEST_F(TestServerWire, SecurityChoiceWithoutPasswordIsNotExamined) {
    const int port = start();
    for (uint8_t choice : {2, 0, 77}) {
        SCOPED_TRACE(int{choice});
        RawClient c(port);
        ASSERT_EQ(c.read_text(12), VERSION_38);
        ASSERT_TRUE(c.send(std::string(VERSION_38)));
        ASSERT_EQ(c.read(2), (Bytes{1, 1}));
        ASSERT_TRUE(c.send(Bytes{choice}));
        ASSERT_EQ(c.read(4), rfb::u32_bytes(0));
        ASSERT_TRUE(c.send(Bytes{1}));
        EXPECT_EQ(c.read(expected_server_init().size()), expected_server_init());
    }
}

TEST_F(TestServerWire, AuthenticationFailuresDropOnlyThatConnection) {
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
    handshake(c, "sesame");
}

TEST_F(TestServerWire, ServerFailuresLeaveTheErrorTextAlone) {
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
        handshake(c, "sesame");
        ASSERT_TRUE(c.send(Bytes{5, 1}));
        c.half_close();
        EXPECT_TRUE(c.closed_by_peer());
    }
    vnc_test_server_stop();
    EXPECT_EQ(vnc_last_error(), before);
}

TEST_F(TestServerWire, ChallengeIsFreshForEveryConnection) {
    const int port = start("sesame");
    std::vector<Bytes> seen;
    for (int i = 0; i < 3; ++i) {
        RawClient c(port);
        ASSERT_EQ(c.read_text(12), VERSION_38);
        ASSERT_TRUE(c.send(std::string(VERSION_38)));
        ASSERT_EQ(c.read(2), (Bytes{1, 2}));
        ASSERT_TRUE(c.send(Bytes{2}));
        const Bytes challenge = c.read(16);
        ASSERT_EQ(challenge.size(), 16u);
        for (const Bytes &earlier : seen) EXPECT_NE(challenge, earlier);
        seen.push_back(challenge);
        // A response replayed from an earlier connection fails.
        const Bytes &answered = i == 2 ? seen[0] : challenge;
        ASSERT_TRUE(c.send(response_to(answered, "sesame")));
        EXPECT_EQ(c.read(4), rfb::u32_bytes(i == 2 ? 1 : 0));
    }
}

TEST_F(TestServerWire, CutTextFollowsOnlyTheSecondUpdateOfEachConnection) {
    const int port = start();
    const Bytes update = expected_update();
    const Bytes with_text = rfb::cat({update, rfb::server_cut_text("TarnwickMockCutText")});
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        RawClient c(port);
        handshake(c, nullptr);
        // The stream is read in order, so a clipboard text after any other update would shift
        // the next read and fail its comparison.
        for (int request = 1; request <= 4; ++request) {
            SCOPED_TRACE(request);
            ASSERT_TRUE(c.send(update_request()));
            const Bytes &expected = request == 2 ? with_text : update;
            ASSERT_EQ(c.read(expected.size()), expected);
        }
    }
}

TEST_F(TestServerWire, EveryMessageTypeConsumesExactlyItsLength) {
    const int port = start();
    RawClient c(port);
    handshake(c, nullptr);
    Bytes stream;
    rfb::bytes(stream, key_event(1, 0x41));
    for (uint8_t unknown : {1, 7, 8, 200, 255}) stream.push_back(unknown);
    rfb::bytes(stream, pointer_event(3, 300, 200));
    rfb::bytes(stream, Bytes(20, 0));  // SetPixelFormat: type 0 and 19 bytes of body
    rfb::bytes(stream, Bytes{rfb::SET_ENCODINGS, 0, 0, 0});
    rfb::bytes(stream, Bytes{rfb::SET_ENCODINGS, 0, 0, 3});
    for (uint32_t enc : {16u, 5u, 0xFFFFFF21u}) rfb::u32(stream, enc);
    rfb::bytes(stream, client_cut_text_header(0));
    rfb::bytes(stream, client_cut_text_header(5));
    rfb::text(stream, "\x04\x04\x04\x04\x04");
    rfb::bytes(stream, key_event(0, 0x41));
    rfb::bytes(stream, key_event(200, 0xFFFFFFFFu));
    rfb::bytes(stream, update_request());
    ASSERT_TRUE(c.send(stream));
    ASSERT_EQ(c.read(UPDATE_SIZE), expected_update());
    EXPECT_EQ(events(),
              "[{\"t\":\"key\",\"ks\":65,\"d\":1},{\"t\":\"ptr\",\"x\":300,\"y\":200,\"b\":3},"
              "{\"t\":\"key\",\"ks\":65,\"d\":0},{\"t\":\"key\",\"ks\":4294967295,\"d\":200}]");
}

// Texts are filled with KeyEvent type bytes: any text byte taken for a message would record one.
TEST_F(TestServerWire, ClientCutTextOfAnyLengthKeepsTheStreamInStep) {
    const int port = start();
    RawClient c(port);
    handshake(c, nullptr);
    const uint32_t lengths[] = {65535, 65536, 70000, 1u << 20};
    for (uint32_t i = 0; i < std::size(lengths); ++i) {
        SCOPED_TRACE(lengths[i]);
        Bytes msg = client_cut_text_header(lengths[i]);
        msg.resize(msg.size() + lengths[i], rfb::KEY_EVENT);
        rfb::bytes(msg, key_event(1, 1000 + i));
        rfb::bytes(msg, update_request());
        ASSERT_TRUE(c.send(msg));
        // The second update of the connection carries the clipboard text after it.
        const Bytes expected =
            i == 1 ? rfb::cat({expected_update(), rfb::server_cut_text("TarnwickMockCutText")})
                   : expected_update();
        ASSERT_EQ(c.read(expected.size()), expected);
    }
    EXPECT_EQ(events(),
              "[{\"t\":\"key\",\"ks\":1000,\"d\":1},{\"t\":\"key\",\"ks\":1001,\"d\":1},"
              "{\"t\":\"key\",\"ks\":1002,\"d\":1},{\"t\":\"key\",\"ks\":1003,\"d\":1}]");
}

TEST_F(TestServerWire, CutShortBodiesDropOnlyThatConnection) {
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
        handshake(c, nullptr);
        ASSERT_TRUE(c.send(k.partial));
        c.half_close();
        EXPECT_TRUE(c.closed_by_peer());
    }
    // A body that simply stops coming is dropped when its time-out runs out.
    {
        RawClient c(port);
        handshake(c, nullptr);
        ASSERT_TRUE(c.send(Bytes{4, 1, 0}));
        EXPECT_TRUE(c.closed_by_peer(6000));
    }
    EXPECT_EQ(events(), "[]");
    expect_served(port);
}

TEST_F(TestServerWire, ClosedAndSilentClientsInTheHandshakeAreDropped) {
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
        EXPECT_TRUE(c.closed_by_peer(8000));
    }
    RawClient c(port);
    handshake(c, "sesame");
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

TEST_F(TestServerWire, StopIsPromptInEveryState) {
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
        handshake(c, nullptr);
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
        handshake(c, nullptr);
        ASSERT_TRUE(c.send(update_request()));
        ASSERT_EQ(c.read(8).size(), 8u);
        EXPECT_LT(timed([] { EXPECT_EQ(vnc_test_server_stop(), 0); }), PROMPT);
    }
    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL), 0);
}

TEST_F(TestServerWire, StartFailsOnAPortInUseAndLeavesTheServerStopped) {
    const int port = vt::free_loopback_port();
    ASSERT_GT(port, 0);
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    EXPECT_EQ(vnc_test_server_start(port, nullptr), -1);
    EXPECT_EQ(vnc_test_server_stop(), 0);
    close(holder);
    // Only the low 16 bits of the port count.
    EXPECT_EQ(vnc_test_server_start(port + 65536, nullptr), 0);
    expect_served(port);
}

TEST_F(TestServerWire, StartWhileRunningRestartsWithAnEmptyRecorder) {
    const int first = start();
    {
        RawClient c(first);
        handshake(c, nullptr);
        ASSERT_TRUE(c.send(rfb::cat({key_event(1, 7), update_request()})));
        ASSERT_EQ(c.read(UPDATE_SIZE).size(), UPDATE_SIZE);
    }
    const int second = start("pw");
    EXPECT_EQ(events(), "[]");
    RawClient old(first);
    EXPECT_FALSE(old.ok());
    RawClient c(second);
    handshake(c, "pw");
}

}  // namespace
