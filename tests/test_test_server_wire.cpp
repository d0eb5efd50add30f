// The test server's bytes on the wire, seen by a raw socket client: the security stage in each
// protocol version the client may answer, the exact update and clipboard bytes, and how much of
// the stream each client message consumes.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "rfb_bytes.h"
#include "test_server_raw_client.h"
#include "test_util.h"
#include "vnc_client.h"

namespace {

using vt::Bytes;
using vt::RawClient;
using namespace vt::test_server_wire;
namespace rfb = vt::rfb;

// Each test begins in normal mode, and its server is stopped even after a failed ASSERT. A stop
// with nothing running also succeeds, so tests may stop the server themselves.
class TestServerWire : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL), 0); }
    void TearDown() override { vnc_test_server_stop(); }
    int start(const char *password = nullptr) {
        const int port = vt::start_test_server(password);
        // ASSERT needs a function that returns void, so a failed start is only noted here and the
        // test goes on with the bad port.
        EXPECT_GT(port, 0);
        return port;
    }
};

TEST_F(TestServerWire, SecurityStageFollowsTheClientsVersion) {
    // With list_then_result the client picks from a list and a SecurityResult follows in both
    // cases. With list_result_after_auth_only the result comes only after a password check. With
    // type_only the server dictates the type and the client sends no choice.
    enum class flow { list_then_result, list_result_after_auth_only, type_only };
    struct Case {
        const char *reply;
        const char *password;
        flow expected;
    };
    // Each reply is exactly 12 bytes, the length of a ProtocolVersion. Version 3.9 and unreadable
    // text are handled like 3.8, and 3.5 like 3.3.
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
        // 2 is VNC Authentication and 1 is None.
        const uint8_t type = k.password ? 2 : 1;
        if (k.expected == flow::type_only) {
            // The type comes as a four-byte number instead of a counted list, and sending a choice
            // byte here would be taken for the next message.
            ASSERT_EQ(c.read(4), rfb::u32_bytes(type));
        } else {
            ASSERT_EQ(c.read(2), (Bytes{1, type}));
            ASSERT_TRUE(c.send(Bytes{type}));
        }
        // A password brings the 16-byte challenge and a result of 0 in each version. Without one,
        // only list_then_result has a result to read; the other flows go straight on to
        // ClientInit.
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
        // The password is fixed at start, so each case needs a server of its own.
        vnc_test_server_stop();
    }
}

TEST_F(TestServerWire, EmptyPasswordOffersNone) {
    // The handshake is done without a password, so it succeeds only if the empty string counts as
    // no password.
    const int port = start("");
    RawClient c(port);
    ASSERT_EQ(handshake(c, nullptr), expected_server_init());
}

TEST_F(TestServerWire, SecurityChoiceWithoutPasswordIsNotExamined) {
    const int port = start();
    // The server offers only type 1, yet a choice of 2, 0 or 77 still gets a result of 0 and a
    // normal ServerInit.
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
        // In the third round this compares the challenge with both earlier ones.
        for (const Bytes &earlier : seen) EXPECT_NE(challenge, earlier);
        // Stored before the reference below is taken, because push_back may move the elements and
        // leave a reference into the vector dangling.
        seen.push_back(challenge);
        // A response replayed from an earlier connection fails.
        const Bytes &answered = i == 2 ? seen[0] : challenge;
        // Rounds 0 and 1 answer their own challenge and get 0. Round 2 answers the challenge of
        // round 0 with the same correct password, so its result of 1 can come only from the stale
        // challenge.
        ASSERT_TRUE(c.send(response_to(answered, "sesame")));
        EXPECT_EQ(c.read(4), rfb::u32_bytes(i == 2 ? 1 : 0));
    }
}

TEST_F(TestServerWire, CutTextFollowsOnlyTheSecondUpdateOfEachConnection) {
    const int port = start();
    const Bytes update = expected_update();
    const Bytes with_text = rfb::cat({update, rfb::server_cut_text("TarnwickMockCutText")});
    // The second connection shows that the count of updates starts again for each client instead
    // of running on through the server's life.
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        RawClient c(port);
        ASSERT_EQ(handshake(c, nullptr), expected_server_init());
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
    ASSERT_EQ(handshake(c, nullptr), expected_server_init());
    Bytes stream;
    rfb::bytes(stream, key_event(1, 0x41));
    // An unknown type has no known length, so the server drops just that one byte and reads the
    // next as a new type.
    for (uint8_t unknown : {1, 7, 8, 200, 255}) stream.push_back(unknown);
    rfb::bytes(stream, pointer_event(3, 300, 200));
    rfb::bytes(stream, Bytes(20, 0));  // SetPixelFormat: type 0 and 19 bytes of body
    rfb::bytes(stream, Bytes{rfb::SET_ENCODINGS, 0, 0, 0});
    rfb::bytes(stream, Bytes{rfb::SET_ENCODINGS, 0, 0, 3});
    // Three entries of four bytes, matching the count of 3 in the header above.
    for (uint32_t enc : {16u, 5u, 0xFFFFFF21u}) rfb::u32(stream, enc);
    rfb::bytes(stream, client_cut_text_header(0));
    rfb::bytes(stream, client_cut_text_header(5));
    // Each text byte is 4, the KeyEvent type, so text left in the stream would be parsed as a key
    // event and spoil the record.
    rfb::text(stream, "\x04\x04\x04\x04\x04");
    rfb::bytes(stream, key_event(0, 0x41));
    // The down byte is recorded as sent, 200 rather than 1, and the keysym as an unsigned number,
    // 4294967295.
    rfb::bytes(stream, key_event(200, 0xFFFFFFFFu));
    // The request goes last as a marker: its update comes back only when everything before it has
    // been consumed, so the events are complete once it has been read.
    rfb::bytes(stream, update_request());
    ASSERT_TRUE(c.send(stream));
    ASSERT_EQ(c.read(UPDATE_SIZE), expected_update());
    EXPECT_EQ(events(),
              "[{\"t\":\"key\",\"ks\":65,\"d\":1},{\"t\":\"ptr\",\"x\":300,\"y\":200,\"b\":3},"
              "{\"t\":\"key\",\"ks\":65,\"d\":0},{\"t\":\"key\",\"ks\":4294967295,\"d\":200}]");
}

// Texts are filled with KeyEvent type bytes: any text byte taken for a message would record one.
TEST_F(TestServerWire, ClientCutTextOfAnyLengthKeepsTheStreamInStep) {
    // One connection carries all four lengths, so a slip in one round would also upset the rounds
    // after it.
    const int port = start();
    RawClient c(port);
    ASSERT_EQ(handshake(c, nullptr), expected_server_init());
    // 65535 and 65536 lie on either side of the 16-bit limit, and 1u << 20 is 1048576 bytes.
    const uint32_t lengths[] = {65535, 65536, 70000, 1u << 20};
    for (uint32_t i = 0; i < std::size(lengths); ++i) {
        SCOPED_TRACE(lengths[i]);
        Bytes msg = client_cut_text_header(lengths[i]);
        msg.resize(msg.size() + lengths[i], rfb::KEY_EVENT);
        // The keysym names the round, 1000 to 1003, so the record shows which message was lost or
        // repeated.
        rfb::bytes(msg, key_event(1, 1000 + i));
        rfb::bytes(msg, update_request());
        ASSERT_TRUE(c.send(msg));
        // The second update of the connection carries the clipboard text after it.
        const Bytes expected =
            i == 1 ? rfb::cat({expected_update(), rfb::server_cut_text("TarnwickMockCutText")})
                   : expected_update();
        ASSERT_EQ(c.read(expected.size()), expected);
    }
    // Exactly one event for each round: a single text byte read as a message would add an entry or
    // swallow the real key event.
    EXPECT_EQ(events(),
              "[{\"t\":\"key\",\"ks\":1000,\"d\":1},{\"t\":\"key\",\"ks\":1001,\"d\":1},"
              "{\"t\":\"key\",\"ks\":1002,\"d\":1},{\"t\":\"key\",\"ks\":1003,\"d\":1}]");
}

}  // namespace
