// The connection handshake at the byte level: version replies, security paths, every failure
// with its text and the buffers it lands in, ServerInit, and the client's set-up messages.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client_probe.h"

namespace {

using vt::Bytes;
namespace rfb = vt::rfb;

// Plays the server's side of the connection handshake from scripts and checks what the client
// sends, which state it ends in and where its error texts land. Table tests run one script per row
// for versions, security types, failures and name lengths; single tests cover time-outs,
// arguments, set-up messages and reconnecting. A script is complete before its peer starts, and
// the client then connects against it on the test's own thread. Failure tests put known marks in
// both error buffers first, so that a buffer left alone can be told from one written to.
Bytes as_bytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// The answer the client should give to the script's challenge, with a null password taken as an
// empty one. It is computed with the library's own function, so the tests check which challenge
// and password were used, not the cipher.
Bytes des_response(const vt::Handshake &hs, const char *password) {
    Bytes out(16);
    vnc_des_encrypt_challenge(hs.challenge.data(), password ? password : "", out.data());
    return out;
}

// --- Version ------------------------------------------------------------------------------------

struct VersionCase {
    // A greeting is 12 bytes long, the newline included; the last row keeps that length without
    // being a version at all.
    const char *greeting;
    const char *reply;
    int speaks;  // the sequence the client must then follow
};

class VersionReply : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionReply, ClientAnswersAndFollowsThatVersion) {
    const VersionCase &vc = GetParam();
    vt::ScriptedPeer peer;
    vt::Handshake hs;
    // The sequence the peer plays is set apart from the greeting it sends, so a row can greet with
    // 3.889 and go on as 3.8.
    hs.version = vc.speaks;
    hs.greeting = as_bytes(vc.greeting);
    vt::script_handshake(peer, hs);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get())) << vt::global_error();
    EXPECT_EQ(peer.piece("version"), as_bytes(vc.reply));
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
    EXPECT_EQ(peer.failure(), "");
}

// The client answers only with 3.3, 3.7 or 3.8. Here 3.5, 3.6 and 4.1 are answered with 3.3, while
// 3.889 and a text that is no version are answered with 3.8.
INSTANTIATE_TEST_SUITE_P(Greetings, VersionReply,
                         ::testing::Values(VersionCase{"RFB 003.008\n", "RFB 003.008\n", 8},
                                           VersionCase{"RFB 003.007\n", "RFB 003.007\n", 7},
                                           VersionCase{"RFB 003.003\n", "RFB 003.003\n", 3},
                                           VersionCase{"RFB 003.005\n", "RFB 003.003\n", 3},
                                           VersionCase{"RFB 003.006\n", "RFB 003.003\n", 3},
                                           VersionCase{"RFB 003.889\n", "RFB 003.008\n", 8},
                                           VersionCase{"RFB 004.001\n", "RFB 003.003\n", 3},
                                           VersionCase{"XXXXXXXXXXXX", "RFB 003.008\n", 8}));

// --- Security paths -----------------------------------------------------------------------------

struct SecurityCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    int version;
    Bytes offered;       // 3.7/3.8 list
    uint32_t type_word;  // 3.3 type
    uint8_t chosen;      // what the client must pick (and so the path the peer takes)
    // Null and "" both mean no password when a type is chosen; if the server offers type 2 alone,
    // it is chosen even so.
    const char *password;
};

class SecurityPath : public ::testing::TestWithParam<SecurityCase> {};

TEST_P(SecurityPath, ClientChoosesAndAuthenticates) {
    const SecurityCase &sc = GetParam();
    vt::ScriptedPeer peer;
    vt::Handshake hs;
    hs.version = sc.version;
    hs.offered = sc.offered;
    hs.type_word = sc.type_word;
    hs.security = sc.chosen;
    vt::script_handshake(peer, hs);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get(), sc.password)) << vt::global_error();
    // In 3.3 the server decides the type and the client sends no choice, so there is no such piece
    // to compare.
    if (sc.version != 3) {
        EXPECT_EQ(peer.piece("choice"), Bytes{sc.chosen});
    }
    // Type 1 has no challenge, so the peer must have collected no response.
    EXPECT_EQ(peer.piece("response"), sc.chosen == 2 ? des_response(hs, sc.password) : Bytes{});
    // The one byte of ClientInit is the shared flag: 1 asks the server to leave other clients
    // connected.
    EXPECT_EQ(peer.piece("client_init"), Bytes{1});
    EXPECT_EQ(peer.failure(), "");
}

// With 3.3 only the low byte of the type word counts: 0x102 has the low byte 2 and leads to
// authentication. Type 5 goes straight on to ClientInit, as type 1 does, hence the chosen value 1.
// With a list, the password decides between types 1 and 2 when both are offered, whatever their
// order: {2, 1} without a password gives 1, and {1, 2} with one gives 2.
INSTANTIATE_TEST_SUITE_P(
    Paths, SecurityPath,
    ::testing::Values(SecurityCase{"v33_none", 3, {}, 1, 1, nullptr},
                      SecurityCase{"v33_none_with_password", 3, {}, 1, 1, "secret"},
                      SecurityCase{"v33_auth", 3, {}, 2, 2, "secret"},
                      SecurityCase{"v33_auth_low_byte", 3, {}, 0x102, 2, "secret"},
                      SecurityCase{"v33_other_type_goes_to_init", 3, {}, 5, 1, nullptr},
                      SecurityCase{"v37_none", 7, {1}, 0, 1, nullptr},
                      SecurityCase{"v37_auth", 7, {1, 2}, 0, 2, "secret"},
                      SecurityCase{"v38_both_with_password", 8, {1, 2}, 0, 2, "secret"},
                      SecurityCase{"v38_both_without_password", 8, {2, 1}, 0, 1, nullptr},
                      SecurityCase{"v38_empty_password_is_none", 8, {1, 2}, 0, 1, ""},
                      SecurityCase{"v38_only_auth_without_password", 8, {2}, 0, 2, nullptr},
                      SecurityCase{"v38_only_none_with_password", 8, {1}, 0, 1, "secret"},
                      SecurityCase{"v38_unknown_types_passed_over", 8, {5, 16, 2}, 0, 2, "pw"},
                      SecurityCase{"v38_long_password", 8, {2}, 0, 2, "longer than eight"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Failures -----------------------------------------------------------------------------------

enum class Lands { both, client_only, nowhere };

// One failing handshake: what the server does and which error buffers must then hold the text. The
// handle's own buffer and the global one are checked separately, because a reason sent by the
// server goes to the handle alone.
struct FailureCase {
    const char *name;
    std::function<void(vt::ScriptedPeer &)> script;
    // Null in the rows that land nowhere, where it is not read. The row keeps only the pointer, so
    // the characters must outlive the table.
    const char *text;
    Lands lands;
    const char *password = nullptr;
};

// Sends the version and takes the client's 12-byte reply, which is counted but not compared here.
void greet(vt::ScriptedPeer &p, int minor) {
    p.send(rfb::greeting(3, minor)).expect(12);
}

// Security list, choice and (for type 2) the challenge and response.
void security38(vt::ScriptedPeer &p, uint8_t type) {
    // Greets as 3.8 and offers a single type, so the client's choice is known in advance. The
    // SecurityResult is left to the caller, since that is where the rows differ.
    greet(p, 8);
    p.send(rfb::security_types({type})).expect(1);
    if (type == 2) p.send(Bytes(16, 0x42)).expect(16);
}

// Takes the type 1 path to its end: a SecurityResult of 0 means success, and the byte expected
// after it is ClientInit. The next thing the client waits for is ServerInit.
void up_to_server_init(vt::ScriptedPeer &p) {
    security38(p, 1);
    p.send(rfb::u32_bytes(0)).expect(1);
}

// A reason as the server sends it: its length in four bytes, then that many letters running from a
// to z and round again. A length of 0 gives the four bytes alone.
Bytes reason_of(uint32_t len) {
    Bytes b = rfb::u32_bytes(len);
    for (uint32_t i = 0; i < len; ++i) b.push_back(static_cast<uint8_t>('a' + i % 26));
    return b;
}

// Kept at namespace scope because the table holds only a pointer to its characters. The first four
// bytes are skipped, as the length is no part of the text. At 511 bytes the reason is still stored
// whole; the rows with 512 and 600 store nothing.
const std::string REASON_511 = [] {
    Bytes r = reason_of(511);
    return std::string(r.begin() + 4, r.end());
}();

std::vector<FailureCase> failure_cases() {
    using P = vt::ScriptedPeer;
    // Rows that end in close() make the client fail on a read that is cut short. Rows that end in
    // stall() have already sent enough for the client to decide, and keep the connection open so
    // that it has to give up by itself and close first.
    return {
        {"greeting_cut_short", [](P &p) { p.send(as_bytes("RFB 003")).close(); },
         "Failed to read RFB protocol version from server", Lands::both},
        {"v33_type_missing",
         [](P &p) {
             greet(p, 3);
             // Two of the four bytes of the type word.
             p.send({0, 0}).close();
         },
         "Failed to read RFB 3.3 security type", Lands::both},
        {"v33_refusal_without_length",
         [](P &p) {
             greet(p, 3);
             // Type 0 is a refusal in 3.3. A reason should follow, but not even its length comes,
             // so there is no text to store.
             p.send(rfb::u32_bytes(0)).close();
         },
         nullptr, Lands::nowhere},
        {"v33_refusal_length_0",
         [](P &p) {
             greet(p, 3);
             p.send(rfb::cat({rfb::u32_bytes(0), reason_of(0)})).stall(8000);
         },
         nullptr, Lands::nowhere},
        {"v33_refusal_length_512",
         [](P &p) {
             greet(p, 3);
             // One byte more than the longest reason that is stored. The text is dropped whole,
             // not cut.
             p.send(rfb::cat({rfb::u32_bytes(0), reason_of(512)})).stall(8000);
         },
         nullptr, Lands::nowhere},
        {"v33_refusal_reason",
         [](P &p) {
             greet(p, 3);
             p.send(rfb::refusal(false, "Not allowed!"));
         },
         "Not allowed!", Lands::client_only},
        {"v38_count_missing",
         [](P &p) {
             greet(p, 8);
             p.close();
         },
         "Failed to read security types count", Lands::both},
        {"v38_refusal_reason_20",
         [](P &p) {
             greet(p, 7);
             // Greeted as 3.7, where a refusal has the same form as in 3.8: a type count of 0,
             // then the reason.
             p.send(rfb::refusal(true, "Too many connections"));
         },
         "Too many connections", Lands::client_only},
        {"v38_refusal_reason_511",
         [](P &p) {
             greet(p, 8);
             p.send(rfb::cat({Bytes{0}, reason_of(511)})).stall(8000);
         },
         REASON_511.c_str(), Lands::client_only},
        {"v38_refusal_length_600",
         [](P &p) {
             greet(p, 8);
             p.send(rfb::cat({Bytes{0}, reason_of(600)})).stall(8000);
         },
         nullptr, Lands::nowhere},
        {"v38_refusal_length_missing",
         [](P &p) {
             greet(p, 8);
             // A count of 0 announces a refusal, but only two of the four length bytes follow.
             p.send({0, 0, 0}).close();
         },
         nullptr, Lands::nowhere},
        {"v38_type_list_cut_short",
         [](P &p) {
             greet(p, 8);
             // Three types are announced and one is sent.
             p.send({3, 1}).close();
         },
         nullptr, Lands::nowhere},
        {"v38_no_compatible_type",
         [](P &p) {
             greet(p, 8);
             p.send(rfb::security_types({5, 16})).stall(8000);
         },
         "No compatible RFB security type supported by server", Lands::both, "pw"},
        {"v37_no_compatible_type",
         [](P &p) {
             greet(p, 7);
             // Type 0 inside a list is just another type the client cannot use; only a count of 0
             // is a refusal.
             p.send(rfb::security_types({0, 30})).stall(8000);
         },
         "No compatible RFB security type supported by server", Lands::both},
        {"challenge_missing",
         [](P &p) {
             greet(p, 8);
             // The client has already made its choice when the challenge breaks off after 2 of its
             // 16 bytes.
             p.send(rfb::security_types({2})).expect(1).send({1, 2}).close();
         },
         "Failed to read VNC auth challenge", Lands::both, "pw"},
        {"security_result_missing",
         [](P &p) {
             security38(p, 2);
             p.send({0}).close();
         },
         "Failed to read SecurityResult", Lands::both, "pw"},
        {"auth_rejected",
         [](P &p) {
             security38(p, 2);
             p.send(rfb::u32_bytes(1));
         },
         "VNC Authentication failed", Lands::both, "pw"},
        {"auth_rejected_empty_password",
         [](P &p) {
             security38(p, 2);
             // Failure is any result other than 0, not 1 alone.
             p.send(rfb::u32_bytes(0xFFFFFFFF));
         },
         "VNC Authentication failed", Lands::both},
        {"v38_none_rejected",
         [](P &p) {
             security38(p, 1);
             // In 3.8 a SecurityResult follows even type 1, so a connection without authentication
             // can be rejected too.
             p.send(rfb::u32_bytes(1));
         },
         "VNC Authentication failed", Lands::both},
        {"v33_auth_rejected",
         [](P &p) {
             greet(p, 3);
             // In 3.3 the challenge comes directly after the type word, with no choice from the
             // client in between.
             p.send(rfb::u32_bytes(2)).send(Bytes(16, 7)).expect(16);
             p.send(rfb::u32_bytes(1));
         },
         "VNC Authentication failed", Lands::both, "pw"},
        {"server_init_cut_short",
         [](P &p) {
             up_to_server_init(p);
             // Ten bytes of the 24 that precede the name: width, height, the pixel format and the
             // name's length.
             p.send(Bytes(10, 1)).close();
         },
         "Failed to read ServerInit header", Lands::both},
        {"zero_width",
         [](P &p) {
             up_to_server_init(p);
             p.send(rfb::server_init(0, 48, "z")).stall(8000);
         },
         "Server reported a zero-size framebuffer", Lands::both},
        {"zero_height",
         [](P &p) {
             up_to_server_init(p);
             p.send(rfb::server_init(64, 0, "z")).stall(8000);
         },
         "Server reported a zero-size framebuffer", Lands::both},
    };
}

class HandshakeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HandshakeFailure, FailsWithItsTextInTheRightBuffers) {
    const FailureCase &fc = GetParam();
    vt::ScriptedPeer peer;
    fc.script(peer);
    peer.start();
    vt::ClientPtr c = vt::make_client();
    // Has to come before the connect: the marks are what the client_only and nowhere cases compare
    // with.
    vt::mark_texts(c.get());
    EXPECT_EQ(vt::connect_client(c.get(), peer, fc.password), -1);
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_ERROR);
    EXPECT_EQ(c->conn.sock.load(), -1);
    // The worker belongs to a connection whose handshake has succeeded, so after a failure there
    // must be none left to join.
    EXPECT_EQ(c->life.worker_started, 0);
    // Only the branches that expect a text read fc.text; it is null in the nowhere rows.
    switch (fc.lands) {
        case Lands::both:
            EXPECT_EQ(vt::client_error(c.get()), fc.text);
            EXPECT_EQ(vt::global_error(), fc.text);
            break;
        case Lands::client_only:
            EXPECT_EQ(vt::client_error(c.get()), fc.text);
            EXPECT_EQ(vt::global_error(), vt::GLOBAL_MARK);
            break;
        case Lands::nowhere:
            EXPECT_EQ(vt::client_error(c.get()), vt::CLIENT_MARK);
            EXPECT_EQ(vt::global_error(), vt::GLOBAL_MARK);
            break;
    }
    // The client closed its socket; nothing came after what the script expected.
    EXPECT_TRUE(peer.wait_client_closed());
    EXPECT_EQ(peer.failure(), "");
    // Bytes the client sent beyond what the script expected would still be waiting here.
    EXPECT_EQ(peer.pending_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, HandshakeFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Counts everything the peer received: the 12 bytes of the version reply and nothing more. A
// password is given, so a client that went on in spite of the refusal would have something to
// send.
TEST(HandshakeFailure, RefusalOrNoCompatibleTypeSendsNothingAfterTheVersionReply) {
    for (bool v33 : {true, false}) {
        vt::ScriptedPeer peer;
        greet(peer, v33 ? 3 : 8);
        peer.send(v33 ? rfb::refusal(false, "Not allowed!") : rfb::security_types({5, 16}));
        // Keeps the connection open, so the close seen below is the client's own doing.
        peer.stall(8000);
        peer.start();
        vt::ClientPtr c = vt::make_client();
        EXPECT_EQ(vt::connect_client(c.get(), peer, "pw"), -1);
        ASSERT_TRUE(peer.wait_client_closed());
        EXPECT_EQ(peer.received().size(), 12u) << (v33 ? "3.3 refusal" : "3.8 types 5, 16");
    }
}

TEST(HandshakeFailure, NoServerListening) {
    const vt::LoopbackListener refusing(false);
    const int port = refusing.port();
    ASSERT_GT(port, 0);
    vt::ClientPtr c = vt::make_client();
    vt::mark_texts(c.get());
    EXPECT_EQ(vnc_connect(c.get(), "127.0.0.1", port, nullptr), -1);
    // The failure comes before any byte of the handshake, and the text goes to both buffers.
    EXPECT_EQ(vt::client_error(c.get()), "Could not connect to VNC server");
    EXPECT_EQ(vt::global_error(), "Could not connect to VNC server");
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_ERROR);
    EXPECT_EQ(c->conn.sock.load(), -1);
}

// The greeting's wait is its own, not the read time-out. Both are lowered here (the defaults are
// checked below), the read time-out further, so that a greeting read with it would end too early.
TEST(HandshakeFailure, AGreetingCutShortFailsAtTheGreetingTimeOut) {
    constexpr int GREETING_MS = 500;
    vt::ScriptedPeer peer;
    // Nine of the 12 bytes arrive, so the read has begun but cannot finish; the stall keeps the
    // peer from ending it by closing.
    peer.send(as_bytes("RFB 003.0")).stall(15000);
    peer.start();
    vt::ClientPtr c = vt::make_client();
    c->settings.greeting_timeout_ms = GREETING_MS;
    c->settings.read_timeout_ms = 100;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vt::connect_client(c.get(), peer), -1);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_STREQ(vnc_last_error(), "Failed to read RFB protocol version from server");
    // A greeting read under the 100 ms read time-out would end well short of this bound.
    EXPECT_GE(ms, GREETING_MS);
    EXPECT_LT(ms, 4000);
}

// The waits a fresh handle makes are the documented ones (the tests above and elsewhere lower
// them so as not to wait them out): 10 s for the greeting, 5 s for every other read, 10 s for a
// send that makes no progress, and VNC_DISCONNECT_WAIT_MS (1000 ms) for a server that never closes.
TEST(ClientSettings, AFreshHandleWaitsWhatTheDocumentationPromises) {
    vt::ClientPtr c = vt::make_client();
    EXPECT_EQ(c->settings.greeting_timeout_ms, 10000);
    EXPECT_EQ(c->settings.read_timeout_ms, 5000);
    EXPECT_EQ(c->settings.send_timeout_ms, 10000);
    EXPECT_EQ(c->settings.disconnect_wait_ms, 1000);
    // Ties the setting to the public constant, so that one cannot be changed without the other.
    EXPECT_EQ(c->settings.disconnect_wait_ms, VNC_DISCONNECT_WAIT_MS);
}

// --- Arguments ----------------------------------------------------------------------------------

// A numeric address and a name come to their addresses by different ways (only a name is looked
// up), and both reach the server. localhost may give ::1 first, where the peer does not listen;
// the next address is then tried.
TEST(ConnectAddress, ANumericAddressAndANameBothReachTheServer) {
    for (const char *host : {"127.0.0.1", "localhost"}) {
        vt::ScriptedPeer peer;
        vt::script_handshake(peer, vt::Handshake{});
        peer.start();
        vt::ClientPtr c = vt::make_client();
        // The host is passed directly, since the way it is turned into an address is what is being
        // tested.
        ASSERT_EQ(vnc_connect(c.get(), host, peer.port(), nullptr), 0)
            << host << ": " << vt::global_error();
        EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED) << host;
        EXPECT_EQ(peer.piece("client_init"), Bytes{1}) << host;
    }
}

// Bad arguments have to be found before the current connection is touched. Otherwise a mistaken
// call would cost the caller a session that works.
TEST(ConnectArguments, InvalidArgumentsLeaveAConnectionAlone) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    struct Bad {
        const char *host;
        int port;
    };
    // 65536 more than the peer's port would reach the peer again, had it been cut to 16 bits.
    for (Bad bad : {Bad{"127.0.0.1", 0}, Bad{"127.0.0.1", -1}, Bad{nullptr, peer.port()},
                    Bad{"127.0.0.1", peer.port() + 65536}}) {
        // Marked afresh for each call, so that the text left by the call before cannot pass for
        // this one's.
        vt::mark_texts(c.get());
        EXPECT_EQ(vnc_connect(c.get(), bad.host, bad.port, nullptr), -1);
        EXPECT_EQ(vt::client_error(c.get()), "Invalid connection arguments");
        EXPECT_EQ(vt::global_error(), "Invalid connection arguments");
        EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
    }
    // The connection still works.
    EXPECT_EQ(vnc_send_pointer(c.get(), 3, 4, 0), 0);
    EXPECT_TRUE(peer.wait_for_count(rfb::POINTER_EVENT, 1));
    EXPECT_FALSE(peer.client_closed());
    // The highest port is a port: it is tried (nothing is expected to listen there), not refused.
    vt::ClientPtr other = vt::make_client();
    // Either outcome of the connect is accepted. Only the argument error is ruled out, which would
    // mean that 65535 had been taken as out of range.
    if (vnc_connect(other.get(), "127.0.0.1", 65535, nullptr) != 0) {
        EXPECT_NE(vt::client_error(other.get()), "Invalid connection arguments");
    }
}

// Disconnecting with nothing to disconnect is a success, so callers need not check the status
// first.
TEST(ConnectArguments, DisconnectOnAFreshHandleAndTwiceInARow) {
    vt::ClientPtr c = vt::make_client();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(vnc_disconnect(c.get()), 0);
        EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_DISCONNECTED);
    }
}

// --- ServerInit and set-up ----------------------------------------------------------------------

TEST(ServerInit, SetUpMessagesAndFirstRequestAreExact) {
    vt::ScriptedPeer peer;
    vt::Handshake hs;
    hs.width = 1024;
    hs.height = 768;
    vt::script_handshake(peer, hs);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    auto msgs = peer.messages();
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].bytes, rfb::expected_set_pixel_format());
    EXPECT_EQ(msgs[1].bytes, rfb::expected_set_encodings());
    // An update request of type 3 that is not incremental, from 0, 0 over the whole desktop:
    // 0x0400 is 1024 and 0x0300 is 768. The first request must ask for everything, as the client
    // has no pixels yet.
    EXPECT_EQ(msgs[2].bytes, (Bytes{3, 0, 0, 0, 0, 0, 0x04, 0x00, 0x03, 0x00}));
    EXPECT_TRUE(c->decoders.holds_resources());  // the connection's inflate stream

    uint32_t *px = nullptr;
    int stride = 0, w = 0, h = 0;
    ASSERT_EQ(vnc_lock_framebuffer(c.get(), &px, &stride, &w, &h), 0);
    // The stride is in bytes: 1024 pixels of 4 bytes.
    EXPECT_EQ(stride, 4096);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 768);
    bool all_zero = true;
    for (int i = 0; i < w * h; ++i) all_zero = all_zero && px[i] == 0;
    vnc_unlock_framebuffer(c.get());
    EXPECT_TRUE(all_zero);
    int x, y;
    // The zeroed framebuffer does not count as a change; a box becomes pending only when the
    // server sends pixels.
    EXPECT_EQ(vnc_get_dirty_rect(c.get(), &x, &y, &w, &h), 0);
}

// Lengths of the name on the wire and in the handle: the stored one is the smaller of sent and
// 127.
struct NameCase {
    size_t sent;
    size_t stored;
};

class DesktopName : public ::testing::TestWithParam<NameCase> {};

// The name is cut at 127 bytes and the rest consumed exactly: the update after it still applies.
TEST_P(DesktopName, IsCutAndTheStreamStaysInStep) {
    const NameCase nc = GetParam();
    std::string name;
    // Different neighbouring letters make a name that was stored from the wrong offset show up in
    // the comparison.
    for (size_t i = 0; i < nc.sent; ++i) name.push_back(static_cast<char>('A' + i % 23));
    vt::ScriptedPeer peer;
    vt::Handshake hs;
    hs.name = name;
    vt::script_handshake(peer, hs);
    // Proof that the stream is in step. Of a 300-byte name 173 bytes are not stored; any of them
    // left unread would be taken for the start of the next message, and this update would not be
    // applied.
    peer.send(rfb::raw_update(1, 1, 1, 1, 0x00ABCDEF)).wait_count(rfb::UPDATE_REQUEST, 2);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    EXPECT_EQ(std::string(c->conn.desktop_name), name.substr(0, nc.stored));
    ASSERT_TRUE(peer.wait_script_done());
    EXPECT_EQ(peer.failure(), "");
    EXPECT_EQ(vt::pixel_at(c.get(), 1, 1), 0x00ABCDEFu);
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
}

// 127 and 128 lie on either side of the cut, and 0 checks that a missing name gives an empty
// string.
INSTANTIATE_TEST_SUITE_P(Lengths, DesktopName,
                         ::testing::Values(NameCase{0, 0}, NameCase{1, 1}, NameCase{127, 127},
                                           NameCase{128, 127}, NameCase{300, 127},
                                           NameCase{4000, 127}));

// A name length far beyond what is sent: the discarding stops at the first failed read instead
// of waiting a second for each of millions of pieces.
TEST(ServerInit, DiscardOfAHugeNameEndsAtTheFirstFailedRead) {
    vt::ScriptedPeer peer;
    up_to_server_init(peer);
    // The header claims 0xFFFFFFFF bytes but only 200 come: 127 are stored, 73 are discarded, and
    // the next read finds nothing while the connection stays open.
    peer.send(rfb::server_init(64, 48, std::string(200, 'n'), 0xFFFFFFFF)).stall(20000);
    peer.start();
    vt::ClientPtr c = vt::make_client();
    auto t0 = std::chrono::steady_clock::now();
    int r = vt::connect_client(c.get(), peer);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // The time is what matters here. The connect may succeed or fail, so its result is only
    // printed.
    EXPECT_LT(ms, 5000) << "result " << r;
    EXPECT_EQ(std::string(c->conn.desktop_name), std::string(127, 'n'));
    // If the connection is accepted in spite of the short name, the size read before the name must
    // still be right.
    if (r == 0) {
        int w = 0, h = 0;
        vnc_get_dimensions(c.get(), &w, &h);
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 48);
    }
}

// A handle keeps its last picture through a failed reconnect. The first connection leaves one
// known pixel in a 64 x 48 framebuffer; the second fails at ServerInit, and both the size and the
// pixel must still be there.
TEST(ServerInit, ZeroSizeKeepsThePreviousFramebuffer) {
    vt::ClientPtr c = vt::make_client();
    {
        vt::ScriptedPeer first;
        vt::script_handshake(first, {});
        first.send(rfb::raw_update(5, 6, 1, 1, 0x00123456)).wait_count(rfb::UPDATE_REQUEST, 2);
        ASSERT_TRUE(vt::start_and_connect(first, c.get()));
        // Makes sure that the pixel has been applied before the connection is ended.
        ASSERT_TRUE(first.wait_script_done());
        vnc_disconnect(c.get());
    }
    vt::ScriptedPeer second;
    up_to_server_init(second);
    second.send(rfb::server_init(0, 10, "zero")).stall(8000);
    second.start();
    // The size has to be checked before the old framebuffer is given up, or the checks below would
    // find it gone.
    EXPECT_EQ(vt::connect_client(c.get(), second), -1);
    EXPECT_STREQ(vnc_last_error(), "Server reported a zero-size framebuffer");
    int w = 0, h = 0;
    EXPECT_EQ(vnc_get_dimensions(c.get(), &w, &h), 0);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_EQ(vt::pixel_at(c.get(), 5, 6), 0x00123456u);
}

// --- Reconnecting -------------------------------------------------------------------------------

TEST(Reconnect, ConnectWhileConnectedReleasesKeysAndClosesTheOldSocketFirst) {
    vt::ScriptedPeer old_peer;
    vt::script_handshake(old_peer, {});
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(old_peer, c.get()));
    // Leaves a key down, so that the connect below has something to release on the old connection.
    ASSERT_EQ(vnc_send_key(c.get(), 0x61, 1), 0);

    vt::ScriptedPeer new_peer;
    bool closed_before_greeting = false;
    // The new server greets only once the old connection is seen closed (or gives up).
    new_peer.call([&] { closed_before_greeting = old_peer.wait_client_closed(3000); });
    vt::script_handshake(new_peer, {});
    ASSERT_TRUE(vt::start_and_connect(new_peer, c.get()));
    EXPECT_TRUE(closed_before_greeting);

    auto keys = old_peer.messages_of(rfb::KEY_EVENT);
    // The press sent by the test and the release sent by the second connect.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(rfb::key_event(keys[1].bytes).down, 0);
    EXPECT_EQ(rfb::key_event(keys[1].bytes).keysym, 0x61u);
    // The release must also be recorded on the handle, or the key would still count as held on the
    // new connection.
    EXPECT_TRUE(vt::held_keys(c.get()).empty());
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
}

TEST(Reconnect, ConnectAfterAWorkerErrorJoinsItAndStartsAfresh) {
    vt::ScriptedPeer old_peer;
    vt::script_handshake(old_peer, {});
    // The peer closes directly after the handshake, so the connect succeeds and it is the worker
    // that meets the end of the stream.
    old_peer.close();
    old_peer.start();
    vt::ClientPtr c = vt::make_client();
    ASSERT_EQ(vt::connect_client(c.get(), old_peer), 0);
    // Waits for the worker to report its error; connecting earlier would test a reconnect during a
    // live connection instead.
    ASSERT_TRUE(vt::wait_status(c.get(), VNC_STATUS_ERROR));
    EXPECT_EQ(c->life.worker_started, 1);  // finished, not yet joined

    vt::ScriptedPeer new_peer;
    vt::script_handshake(new_peer, {});
    new_peer.send(rfb::raw_update(0, 0, 2, 2, 0x00FF0000)).wait_count(rfb::UPDATE_REQUEST, 2);
    // The worker from the first connection must be joined before a new one can take its place; the
    // update applied below shows that the new one is running.
    ASSERT_TRUE(vt::start_and_connect(new_peer, c.get()));
    ASSERT_TRUE(new_peer.wait_script_done());
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
    // The far corner of the 2 x 2 update, so the whole rectangle was decoded.
    EXPECT_EQ(vt::pixel_at(c.get(), 1, 1), 0x00FF0000u);
}

}  // namespace
