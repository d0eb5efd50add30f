// VeNCrypt against a scripted server that speaks TLS through GnuTLS: the choice of sub-type, the
// certificate checks, the credentials' bytes inside TLS, and the connection's life over TLS (an
// update decoded, a disconnect and a send time-out still bounded).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "scripted_peer.h"
#include "test_util.h"
#include "tls_peer.h"

namespace {

using vt::Bytes;
namespace rfb = vt::rfb;
using namespace std::chrono_literals;

// A fixed challenge lets the test compute the response it should get back.
constexpr uint8_t CHALLENGE[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

long ms_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
}

// A private directory, removed with its files at the end.
struct TempDir {
    // Stays empty when the directory could not be made, and the destructor then removes nothing.
    std::string path;
    TempDir() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vncdrive-vencrypt-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~TempDir() {
        // The overload with an error code reports a failure without throwing, which matters inside
        // a destructor.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

// One authority and certificates it signed, made once: for localhost and 127.0.0.1, for another
// name only, and an expired one; and a second authority that signed none of them.
struct Certs {
    // Members are initialised in the order they are declared, and this order counts: the
    // authorities come before the certificates they sign, and dir before the paths built from it.
    // The constructor's body runs last and writes the two authority files.
    vt::Pem ca = vt::make_ca("vncdrive test CA");
    vt::Pem other_ca = vt::make_ca("someone else");
    vt::Pem server = vt::make_server_cert(ca, {"localhost"}, {"127.0.0.1"});
    vt::Pem elsewhere = vt::make_server_cert(ca, {"elsewhere.example"}, {});
    vt::Pem expired = vt::make_server_cert(ca, {"localhost"}, {"127.0.0.1"}, true);
    TempDir dir;
    std::string ca_file = dir.path + "/ca.pem";
    std::string other_ca_file = dir.path + "/other-ca.pem";
    Certs() {
        vt::write_file(ca_file, ca.cert);
        vt::write_file(other_ca_file, other_ca.cert);
    }
};

// Built at the first call and shared by the tests after it, so keys are generated once per run.
// The temporary directory goes when the static is destroyed at exit.
const Certs &certs() {
    static const Certs c;
    return c;
}

// One count byte, then 32 bits per sub-type: four sub-types give 1 + 16 = 17 bytes. An empty list
// is the single byte 0. The count is cut to 8 bits, so a list must stay within 255 entries.
Bytes subtype_list(const std::vector<uint32_t> &subtypes) {
    Bytes b{static_cast<uint8_t>(subtypes.size())};
    for (uint32_t t : subtypes) rfb::u32(b, t);
    return b;
}

// Both lengths come first, then both texts without terminators: "me" and "secret" give 8 + 2 + 6 =
// 16 bytes. The scripts must expect exactly this total, or the server would wait for more or leave
// bytes behind.
Bytes plain_bytes(const std::string &user, const std::string &password) {
    Bytes b;
    rfb::u32(b, static_cast<uint32_t>(user.size()));
    rfb::u32(b, static_cast<uint32_t>(password.size()));
    rfb::text(b, user);
    rfb::text(b, password);
    return b;
}

// The server's side up to the sub-type: types {19}, the version 0.2 and the list.
void script_offer(vt::ScriptedPeer &peer, const std::vector<uint32_t> &subtypes,
                  Bytes version = {0, 2}) {
    // The name given to each expect is the key under which a test later fetches those bytes with
    // piece().
    peer.send(rfb::greeting(3, 8)).expect(12, "version");
    peer.send(rfb::security_types({19})).expect(1, "choice");
    peer.send(version).expect(2, "vencrypt_version");
    // The 0 accepts the client's version. The list follows it directly, without waiting for the
    // client.
    peer.send({0}).send(subtype_list(subtypes)).expect(4, "subtype");
}

// What the script has to know about the expected choice: which inner authentication to play, and
// whether the server shows a certificate or works anonymously.
struct Session {
    uint32_t subtype;
    bool anonymous_server;
    vt::Pem identity;  // the X509 server's
};

// The rest, for the sub-type the client is expected to choose: the acceptance, TLS, the inner
// authentication, SecurityResult and ServerInit.
void script_after_choice(vt::ScriptedPeer &peer, const Session &s, size_t plain_length = 0) {
    // This acceptance still goes out in the clear, so it has to come before start_tls. The steps
    // scripted after that call run inside TLS.
    peer.send({1});
    vt::TlsServerConfig config;
    config.anonymous = s.anonymous_server;
    config.identity = s.identity;
    peer.start_tls(config);
    // The inner authentications differ in who speaks first. For VNC the server sends its challenge
    // and awaits 16 bytes; for Plain the client sends unasked, and the script must be told the
    // length; for None neither step is played.
    if (s.subtype == VNC_SECURITY_TLS_VNC || s.subtype == VNC_SECURITY_X509_VNC)
        peer.send(Bytes(CHALLENGE, CHALLENGE + 16)).expect(16, "response");
    if (s.subtype == VNC_SECURITY_TLS_PLAIN || s.subtype == VNC_SECURITY_X509_PLAIN)
        peer.expect(plain_length, "plain");
    // SecurityResult, 0 for success, is sent for the None sub-types as well, as RFB 3.8 requires.
    peer.send(rfb::u32_bytes(0)).expect(1, "client_init");
    // From here on the client's bytes are taken as RFB messages, which wait_count and messages_of
    // work on.
    peer.send(rfb::server_init(64, 48, "over tls")).begin_messages();
}

// Has to be void because ASSERT returns from the function it stands in. A failure here therefore
// ends this helper but not the test that called it.
void choose(vnc_client *c, std::vector<int32_t> types, const char *ca_file,
            const char *server_name = nullptr, int allow_anonymous = 0) {
    ASSERT_EQ(vnc_set_security_types(c, types.data(), static_cast<int>(types.size())), 0);
    ASSERT_EQ(vnc_set_tls_options(c, ca_file, server_name, allow_anonymous), 0);
}

// The struct goes in zeroed with its size filled in, so a field the call leaves alone reads as 0.
vnc_server_info server_info(vnc_client *c) {
    vnc_server_info info{};
    info.size = sizeof info;
    vnc_get_server_info(c, &info);
    return info;
}

TEST(VeNCrypt, EverySubTypeConnectsAndItsCredentialsGoInsideTls) {
    const std::string user = "operator", password = "pa55-w0rd";
    const struct {
        uint32_t subtype;
        bool anonymous;
    } cases[] = {
        {VNC_SECURITY_TLS_NONE, true},  {VNC_SECURITY_TLS_VNC, true},
        {VNC_SECURITY_TLS_PLAIN, true}, {VNC_SECURITY_X509_NONE, false},
        {VNC_SECURITY_X509_VNC, false}, {VNC_SECURITY_X509_PLAIN, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.subtype);
        vt::ScriptedPeer peer;
        // The server lists others first: the client's preference decides.
        script_offer(peer, {VNC_SECURITY_X509_NONE, VNC_SECURITY_TLS_NONE, k.subtype});
        // The Plain message is 8 bytes of lengths, 8 for "operator" and 9 for "pa55-w0rd", 25 in
        // all. The other sub-types ignore this number.
        script_after_choice(peer, {k.subtype, k.anonymous, certs().server},
                            8 + user.size() + password.size());
        // Holds the script open until the first update request, so that the opening messages have
        // arrived when they are counted below.
        peer.wait_count(rfb::UPDATE_REQUEST, 1);
        peer.start();
        vt::ClientPtr c = vt::make_client();
        // The authority file and the permission for anonymous TLS are set in every round. Only the
        // one chosen sub-type differs, so it alone decides which kind of TLS is used.
        choose(c.get(), {static_cast<int32_t>(k.subtype)}, certs().ca_file.c_str(), nullptr, 1);
        ASSERT_EQ(vnc_set_credentials(c.get(), user.c_str(), password.c_str()), 0);
        // The password given here differs from the one in the credentials, so the bytes received
        // show which of the two each authentication took.
        ASSERT_EQ(vt::connect_client(c.get(), peer, "vncpass"), 0) << vnc_client_error(c.get());
        ASSERT_TRUE(peer.wait_script_done());
        EXPECT_EQ(peer.failure(), "");
        EXPECT_EQ(peer.piece("choice"), Bytes{19});
        EXPECT_EQ(peer.piece("vencrypt_version"), (Bytes{0, 2}));
        EXPECT_EQ(peer.piece("subtype"), rfb::u32_bytes(k.subtype));
        if (k.subtype == VNC_SECURITY_TLS_VNC || k.subtype == VNC_SECURITY_X509_VNC) {
            uint8_t expected[16];
            // The VNC sub-types must answer with the connect's password, not with the one set for
            // Plain.
            vnc_des_encrypt_challenge(CHALLENGE, "vncpass", expected);
            EXPECT_EQ(peer.piece("response"), Bytes(expected, expected + 16));
        }
        if (k.subtype == VNC_SECURITY_TLS_PLAIN || k.subtype == VNC_SECURITY_X509_PLAIN) {
            EXPECT_EQ(peer.piece("plain"), plain_bytes(user, password));
        }
        // The messages after the handshake came through TLS and parse as ever.
        EXPECT_EQ(peer.messages_of(rfb::SET_PIXEL_FORMAT).size(), 1u);
        const vnc_server_info info = server_info(c.get());
        EXPECT_EQ(info.security_type, 19);
        EXPECT_EQ(info.vencrypt_version_minor, 2);
        // Entries are counted, not distinct values: when k is X509None or TLSNone the list names
        // it twice and the count is still 3.
        EXPECT_EQ(info.vencrypt_subtype_count, 3);
        EXPECT_EQ(info.vencrypt_subtype, k.subtype);
        EXPECT_NE(std::string(info.tls_session).find("TLS1."), std::string::npos)
            << info.tls_session;
        // The session's description names the key exchange, which tells an anonymous session from
        // one with a certificate.
        EXPECT_NE(std::string(info.tls_session).find(k.anonymous ? "ANON" : "ECDHE"),
                  std::string::npos)
            << info.tls_session;
        EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
    }
}

// Plain without a password of its own sends vnc_connect's.
TEST(VeNCrypt, PlainFallsBackToTheConnectsPassword) {
    vt::ScriptedPeer peer;
    script_offer(peer, {VNC_SECURITY_X509_PLAIN});
    script_after_choice(peer, {VNC_SECURITY_X509_PLAIN, false, certs().server}, 8 + 2 + 6);
    peer.start();
    vt::ClientPtr c = vt::make_client();
    choose(c.get(), {VNC_SECURITY_X509_PLAIN}, certs().ca_file.c_str());
    // The null leaves Plain without a password, so the 6 letters the server expects after "me"
    // must come from the connect.
    ASSERT_EQ(vnc_set_credentials(c.get(), "me", nullptr), 0);
    ASSERT_EQ(vt::connect_client(c.get(), peer, "secret"), 0)
        << vnc_client_error(c.get()) << " / " << peer.failure();
    ASSERT_TRUE(peer.wait_script_done());
    EXPECT_EQ(peer.piece("plain"), plain_bytes("me", "secret"));
}

// Each row pairs a server certificate with what the client trusts and the name it checks. Without
// a server_name the address connected to is checked, and an explicit one takes its place: the same
// certificate fails as wrong.example and passes as localhost.
TEST(VeNCrypt, ACertificateThatFailsItsCheckEndsTheConnectWithWhatFailed) {
    const struct {
        const char *what;
        const vt::Pem *identity;
        std::string ca_file;
        const char *server_name;
        const char *expected;  // nullptr: connects
    } cases[] = {
        {"another authority", &certs().server, certs().other_ca_file, nullptr, "unknown issuer"},
        {"a certificate for another host", &certs().elsewhere, certs().ca_file, nullptr,
         "host name mismatch (the certificate is not for 127.0.0.1)"},
        {"an explicit name the certificate is not for", &certs().server, certs().ca_file,
         "wrong.example", "host name mismatch (the certificate is not for wrong.example)"},
        {"an expired certificate", &certs().expired, certs().ca_file, nullptr, "expired"},
        {"an explicit name the certificate is for", &certs().server, certs().ca_file, "localhost",
         nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        vt::ScriptedPeer peer;
        script_offer(peer, {VNC_SECURITY_X509_NONE});
        peer.send({1});
        vt::TlsServerConfig config;
        config.identity = *k.identity;
        // The flag tells the scripted server that this handshake is meant to fail, so that the
        // failure does not count against the script.
        peer.start_tls(config, k.expected != nullptr);
        // Only the row that connects gets past the handshake, so only that one needs the steps
        // after it.
        if (k.expected == nullptr) {
            peer.send(rfb::u32_bytes(0)).expect(1, "client_init");
            peer.send(rfb::server_init(64, 48, "checked")).begin_messages();
        }
        peer.start();
        vt::ClientPtr c = vt::make_client();
        choose(c.get(), {VNC_SECURITY_X509_NONE}, k.ca_file.c_str(), k.server_name);
        const int r = vt::connect_client(c.get(), peer);
        if (k.expected == nullptr) {
            EXPECT_EQ(r, 0) << vnc_client_error(c.get());
            continue;
        }
        EXPECT_EQ(r, -1);
        const std::string text = vnc_client_error(c.get());
        // rfind with position 0 can match at the very start only, so this checks a prefix. The
        // reason itself is looked for separately, because other text may surround it.
        EXPECT_EQ(text.rfind("TLS certificate verification failed: ", 0), 0u) << text;
        EXPECT_NE(text.find(k.expected), std::string::npos) << text;
        EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_ERROR);
        EXPECT_TRUE(peer.wait_script_done());
        EXPECT_NE(peer.tls_error(), "");  // the server saw the client give up the handshake
    }
}

// Each row ends the connect at a different point: at the version, at the list, or at the server's
// answer to the sub-type. In the first row X509Vnc is chosen but not listed, and TLSVnc is listed
// but not allowed, so the text must name the missing permission and not a lack of common types.
TEST(VeNCrypt, SubTypesTheClientDoesNotTakeAreRefused) {
    const struct {
        const char *what;
        std::vector<int32_t> chosen;
        std::vector<uint32_t> offered;
        int allow_anonymous;
        Bytes version;
        Bytes acceptance;  // the server's answer to the sub-type, when it gets one
        const char *expected;
    } cases[] = {
        {"anonymous TLS not allowed",
         {VNC_SECURITY_TLS_VNC, VNC_SECURITY_X509_VNC},
         {VNC_SECURITY_TLS_VNC},
         0,
         {0, 2},
         {},
         "Only anonymous TLS sub-types are left, and anonymous TLS is not allowed "
         "(vnc_set_tls_options)"},
        {"none of the chosen listed",
         {VNC_SECURITY_X509_VNC},
         {VNC_SECURITY_X509_NONE, VNC_SECURITY_TLS_NONE, 263, 0xFFFFFFFF},
         1,
         {0, 2},
         {},
         "No compatible VeNCrypt sub-type offered by server"},
        {"version 0.1 only",
         {VNC_SECURITY_X509_VNC},
         {},
         0,
         {0, 1},
         {},
         "Server speaks VeNCrypt 0.1 only (0.2 needed)"},
        {"the server refuses the sub-type",
         {VNC_SECURITY_X509_NONE},
         {VNC_SECURITY_X509_NONE},
         0,
         {0, 2},
         {0},
         "Server refused VeNCrypt sub-type X509None"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        vt::ScriptedPeer peer;
        peer.send(rfb::greeting(3, 8)).expect(12, "version");
        peer.send(rfb::security_types({19})).expect(1, "choice");
        peer.send(k.version);
        // After version 0.1 the client is expected to leave without answering, so the script
        // neither waits for its version nor sends a list.
        if (k.version[1] >= 2) {
            peer.expect(2, "vencrypt_version").send({0}).send(subtype_list(k.offered));
            // An empty acceptance marks the rows in which the client must not send a sub-type.
            // Waiting for one there would stall the script.
            if (!k.acceptance.empty()) peer.expect(4, "subtype").send(k.acceptance);
        }
        // Waiting for the client's close means that nothing more can arrive when the received
        // bytes are counted.
        peer.wait([](const vt::PeerView &v) { return v.client_closed; }, "the client's close");
        peer.start();
        vt::ClientPtr c = vt::make_client();
        choose(c.get(), k.chosen, certs().ca_file.c_str(), nullptr, k.allow_anonymous);
        EXPECT_EQ(vt::connect_client(c.get(), peer, "pw"), -1);
        EXPECT_STREQ(vnc_client_error(c.get()), k.expected);
        ASSERT_TRUE(peer.wait_script_done());
        EXPECT_EQ(peer.failure(), "");
        // No sub-type was sent that the server did not list.
        if (k.acceptance.empty()) {
            // The version string, the choice and the VeNCrypt version make 12 + 1 + 2 = 15 bytes.
            // With 0.1 the last 2 are missing, which leaves 13. A sub-type would add 4.
            EXPECT_EQ(peer.received().size(), 12u + 1 + (k.version[1] >= 2 ? 2 : 0));
        }
    }
}

// The top-level choice: the first chosen type the server allows, VeNCrypt counting for its
// sub-types; and without a choice, VeNCrypt offered changes nothing.
TEST(VeNCrypt, TheCallersOrderPicksAmongTheServersTypes) {
    const struct {
        const char *what;
        std::vector<int32_t> chosen;  // empty: the default
        Bytes offered;
        uint8_t expected;  // 0: refused
        const char *text;
    } cases[] = {
        {"default ignores VeNCrypt", {}, {19, 2}, 2, nullptr},
        {"default with only VeNCrypt",
         {},
         {19},
         0,
         "No compatible RFB security type supported by server"},
        {"VNC Authentication first",
         {VNC_SECURITY_VNC_AUTH, VNC_SECURITY_X509_VNC},
         {19, 2},
         2,
         nullptr},
        {"a listed base type not offered",
         {VNC_SECURITY_NONE},
         {19, 2},
         0,
         "No compatible RFB security type supported by server"},
        {"anonymous only, not allowed",
         {VNC_SECURITY_TLS_NONE},
         {19, 1},
         0,
         "Only anonymous TLS sub-types are left, and anonymous TLS is not allowed "
         "(vnc_set_tls_options)"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        vt::ScriptedPeer peer;
        vt::Handshake hs;
        hs.offered = k.offered;
        // The rows that connect all end up with type 2, so one fixed value serves them. The rows
        // that are refused do not use the handshake.
        hs.security = 2;
        if (k.expected != 0) {
            vt::script_handshake(peer, hs);
        } else {
            peer.send(rfb::greeting(3, 8))
                .expect(12, "version")
                .send(rfb::security_types(k.offered));
            peer.wait([](const vt::PeerView &v) { return v.client_closed; }, "the client's close");
        }
        peer.start();
        vt::ClientPtr c = vt::make_client();
        // An empty choice must leave the setters uncalled, since the default is what those rows
        // test.
        if (!k.chosen.empty()) choose(c.get(), k.chosen, certs().ca_file.c_str());
        const int r = vt::connect_client(c.get(), peer, "pw");
        ASSERT_TRUE(peer.wait_script_done());
        if (k.expected != 0) {
            EXPECT_EQ(r, 0) << vnc_client_error(c.get());
            EXPECT_EQ(peer.piece("choice"), Bytes{k.expected});
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_STREQ(vnc_client_error(c.get()), k.text);
            // 12 bytes are the version string alone. Even where 19 is offered, the client gives up
            // before picking it when no sub-type it may use is left.
            EXPECT_EQ(peer.received().size(), 12u);  // nothing chosen
        }
    }
}

// The refusal is sent inside TLS, after the credentials. The client must read the reason through
// TLS too and put the name of the inner authentication before it.
TEST(VeNCrypt, ASecurityFailureCarriesTheServersReason) {
    vt::ScriptedPeer peer;
    script_offer(peer, {VNC_SECURITY_X509_PLAIN});
    peer.send({1});
    vt::TlsServerConfig config;
    config.identity = certs().server;
    // Two lengths of 4 bytes each, then "u" and "p": 10 bytes.
    peer.start_tls(config).expect(8 + 1 + 1, "plain");
    // A SecurityResult of 1 means failure. In RFB 3.8 the length of the reason and its text
    // follow, here 12 for "bad password".
    Bytes refusal = rfb::u32_bytes(1);
    rfb::u32(refusal, 12);
    rfb::text(refusal, "bad password");
    peer.send(refusal);
    peer.start();
    vt::ClientPtr c = vt::make_client();
    choose(c.get(), {VNC_SECURITY_X509_PLAIN}, certs().ca_file.c_str());
    vnc_set_credentials(c.get(), "u", "p");
    EXPECT_EQ(vt::connect_client(c.get(), peer), -1);
    EXPECT_STREQ(vnc_client_error(c.get()), "Plain authentication failed: bad password");
}

TEST(VeNCrypt, TheSettersRefuseWhatTheyCannotUse) {
    vt::ClientPtr c = vt::make_client();
    const int32_t unknown[] = {VNC_SECURITY_X509_VNC, 256};
    const int32_t repeated[] = {VNC_SECURITY_X509_VNC, VNC_SECURITY_X509_VNC};
    const int32_t vencrypt_itself[] = {19};
    // One bad entry has to spoil the whole list, even next to a valid one. Type 19 is refused too,
    // because VeNCrypt is chosen through its sub-types.
    for (const auto &[types, n] : {std::pair{unknown, 2}, {repeated, 2}, {vencrypt_itself, 1}}) {
        EXPECT_EQ(vnc_set_security_types(c.get(), types, n), -1);
        EXPECT_STREQ(vnc_last_error(), "Invalid security types");
    }
    // A null list is accepted only with a count of 0, which clears the choice as shown further
    // down.
    EXPECT_EQ(vnc_set_security_types(c.get(), nullptr, 1), -1);
    // The array holds 2 entries, so a count of 17 has to be refused before the array is read.
    EXPECT_EQ(vnc_set_security_types(c.get(), unknown, 17), -1);
    EXPECT_EQ(vnc_get_security_types(c.get(), nullptr, 0), 0);  // nothing chosen yet
    const int32_t good[] = {VNC_SECURITY_X509_PLAIN, VNC_SECURITY_VNC_AUTH};
    ASSERT_EQ(vnc_set_security_types(c.get(), good, 2), 0);
    // There is room for 4, but the result is the number chosen, and the entries come back in the
    // caller's order, which is the order of preference.
    int32_t back[4] = {};
    EXPECT_EQ(vnc_get_security_types(c.get(), back, 4), 2);
    EXPECT_EQ(back[0], VNC_SECURITY_X509_PLAIN);
    EXPECT_EQ(back[1], VNC_SECURITY_VNC_AUTH);
    // Clearing goes back to the state before any choice, and the getter reports 0 again.
    EXPECT_EQ(vnc_set_security_types(c.get(), nullptr, 0), 0);
    EXPECT_EQ(vnc_get_security_types(c.get(), back, 4), 0);
    // A text of 1025 characters is too long as a user name and as a password, so each is tried
    // next to a valid partner.
    const std::string long_text(1025, 'x');
    EXPECT_EQ(vnc_set_credentials(c.get(), long_text.c_str(), "p"), -1);
    EXPECT_STREQ(vnc_last_error(), "Invalid credentials");
    EXPECT_EQ(vnc_set_credentials(c.get(), "u", long_text.c_str()), -1);
    EXPECT_EQ(vnc_set_security_types(nullptr, good, 2), -1);
    EXPECT_EQ(vnc_set_credentials(nullptr, "u", "p"), -1);
    EXPECT_EQ(vnc_set_tls_options(nullptr, nullptr, nullptr, 0), -1);
}

// The password set for Plain is never part of a failure's text.
TEST(VeNCrypt, ThePasswordStaysOutOfTheTexts) {
    vt::ScriptedPeer peer;
    script_offer(peer, {VNC_SECURITY_X509_PLAIN});
    peer.send({1});
    vt::TlsServerConfig config;
    config.identity = certs().server;
    Bytes refusal = rfb::u32_bytes(1);
    rfb::u32(refusal, 6);
    rfb::text(refusal, "denied");
    // 8 bytes of lengths, 4 for "user" and 13 for the password make 25. The refusal goes out only
    // after they have arrived, so the client fails with the password already used.
    peer.start_tls(config).expect(8 + 4 + 13, "plain").send(refusal);
    peer.start();
    vt::ClientPtr c = vt::make_client();
    choose(c.get(), {VNC_SECURITY_X509_PLAIN}, certs().ca_file.c_str());
    vnc_set_credentials(c.get(), "user", "hunter2-magic");
    EXPECT_EQ(vt::connect_client(c.get(), peer), -1);
    // Looking for the first part only also catches a password that was cut short in the text.
    EXPECT_EQ(std::string(vnc_client_error(c.get())).find("hunter2"), std::string::npos);
    EXPECT_EQ(std::string(vnc_last_error()).find("hunter2"), std::string::npos);
    // Shows that the password was really sent; otherwise its absence from the texts would prove
    // nothing.
    EXPECT_EQ(peer.piece("plain"), plain_bytes("user", "hunter2-magic"));
}

// The list can be had only by choosing 19 and agreeing on a version, so the probe goes that far
// even though 2 is offered first. It must then close before sending a sub-type.
TEST(VeNCrypt, ProbeListsTheSubTypesWithoutAuthenticating) {
    vt::ScriptedPeer peer;
    peer.send(rfb::greeting(3, 8)).expect(12, "version");
    peer.send(rfb::security_types({2, 19})).expect(1, "choice");
    peer.send({0, 2}).expect(2, "vencrypt_version");
    peer.send({0}).send(subtype_list({262, 261, 258, 263}));
    peer.wait([](const vt::PeerView &v) { return v.client_closed; }, "the client's close");
    peer.start();
    vt::ClientPtr c = vt::make_client();
    ASSERT_EQ(vnc_probe_security(c.get(), "127.0.0.1", peer.port()), 0)
        << vnc_client_error(c.get());
    // A probe that ends as planned leaves the client disconnected, not in the error state,
    // although it broke off the handshake.
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_DISCONNECTED);
    ASSERT_TRUE(peer.wait_script_done());
    EXPECT_EQ(peer.failure(), "");
    EXPECT_EQ(peer.piece("choice"), Bytes{19});
    EXPECT_EQ(peer.received().size(), 12u + 1 + 2);  // no sub-type chosen
    const vnc_server_info info = server_info(c.get());
    EXPECT_EQ(info.security_type_count, 2);
    ASSERT_EQ(info.vencrypt_subtype_count, 4);
    // The entries are reported in the server's order, and vencrypt_subtype stays 0 because none
    // was chosen.
    EXPECT_EQ(info.vencrypt_subtypes[0], 262u);
    EXPECT_EQ(info.vencrypt_subtypes[3], 263u);
    EXPECT_EQ(info.vencrypt_subtype, 0u);
}

// A connected X509None session for the tests of the connection's life over TLS; then() adds the
// server's steps after the handshake.
void connect_over_tls(vt::ScriptedPeer &peer, vnc_client *c,
                      const std::function<void(vt::ScriptedPeer &)> &then = {}) {
    script_offer(peer, {VNC_SECURITY_X509_NONE});
    script_after_choice(peer, {VNC_SECURITY_X509_NONE, false, certs().server});
    // The extra steps have to be added before start(), behind those of the handshake, as the
    // script runs in the order it was built.
    if (then) then(peer);
    peer.start();
    choose(c, {VNC_SECURITY_X509_NONE}, certs().ca_file.c_str());
    ASSERT_EQ(vt::connect_client(c, peer), 0) << vnc_client_error(c);
}

// The stride is in bytes and a pixel takes 4. With a stride of 256, pixel (11, 21) is entry 21 *
// 64 + 11 = 1355. The value is copied out while the lock is held, and 0 is returned when locking
// fails, so a caller that polls simply tries again.
uint32_t pixel_at(vnc_client *c, int x, int y) {
    uint32_t *px;
    int stride, w, h;
    uint32_t v = 0;
    if (vnc_lock_framebuffer(c, &px, &stride, &w, &h) == 0) v = px[y * (stride / 4) + x];
    vnc_unlock_framebuffer(c);
    return v;
}

TEST(VeNCryptSession, UpdatesAndCutTextDecodeOverTls) {
    vt::ScriptedPeer peer;
    vt::ClientPtr c = vt::make_client();
    // A whole-screen raw update (12 KiB, more than one record when split) and a cut text, sent
    // once the client has asked.
    connect_over_tls(peer, c.get(), [](vt::ScriptedPeer &p) {
        p.wait_count(rfb::UPDATE_REQUEST, 1)
            .send(rfb::raw_update(0, 0, 64, 48, 0x00336699))
            .send(rfb::raw_update(10, 20, 3, 2, 0x00FF0000))
            .send(rfb::server_cut_text(std::string(40000, 'q')));
    });
    // The second update covers x 10 to 12 and y 20 to 21. Updates are decoded in order, so once
    // this pixel has changed the first update is complete, and the two corners can be checked
    // without waiting.
    ASSERT_TRUE(vt::wait_until([&] { return pixel_at(c.get(), 11, 21) == 0x00FF0000u; }));
    EXPECT_EQ(pixel_at(c.get(), 0, 0), 0x00336699u);
    EXPECT_EQ(pixel_at(c.get(), 63, 47), 0x00336699u);
    ASSERT_TRUE(
        vt::wait_until([&] { return vnc_get_clipboard_text(c.get(), nullptr, 0) == 40000; }));
    // Input goes out through TLS and arrives whole.
    ASSERT_EQ(vnc_send_key(c.get(), 0x61, 1), 0);
    ASSERT_EQ(vnc_send_pointer(c.get(), 5, 6, 1), 0);
    // The key went out before the pointer event, so when the pointer event is in, the key event is
    // there as well and at(0) finds it.
    ASSERT_TRUE(peer.wait_for_count(rfb::POINTER_EVENT, 1));
    EXPECT_EQ(rfb::key_event(peer.messages_of(rfb::KEY_EVENT).at(0).bytes).keysym, 0x61u);
    EXPECT_FALSE(peer.parse_error());
}

TEST(VeNCryptSession, DisconnectIsBoundedAndTheServerSeesTheEnd) {
    vt::ScriptedPeer peer;
    vt::ClientPtr c = vt::make_client();
    connect_over_tls(peer, c.get());
    // Makes sure that the session is past its handshake and the client is waiting for an update
    // when the disconnect comes.
    ASSERT_TRUE(peer.wait_for_count(rfb::UPDATE_REQUEST, 1));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_disconnect(c.get()), 0);
    // The scripted server never closes: the disconnect's wait for it is the bound.
    EXPECT_LT(ms_since(t0), VNC_DISCONNECT_WAIT_MS + 1500);
    EXPECT_TRUE(peer.wait_client_closed());
    // The end must be an orderly close; a reset could discard bytes still on their way to the
    // server.
    EXPECT_FALSE(peer.client_reset());
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_DISCONNECTED);
}

TEST(VeNCryptSession, TheServersCloseEndsTheConnection) {
    vt::ScriptedPeer peer;
    vt::ClientPtr c = vt::make_client();
    connect_over_tls(peer, c.get(),
                     [](vt::ScriptedPeer &p) { p.wait_count(rfb::UPDATE_REQUEST, 1).close(); });
    // As over a plain socket: the connection was lost, and the socket is closed.
    ASSERT_TRUE(vt::wait_until([&] { return vnc_get_status(c.get()) == VNC_STATUS_ERROR; }));
    EXPECT_STREQ(vnc_client_error(c.get()), "Connection lost during framebuffer update");
    // The socket may be closed a little after the status changes, so this is waited for as well.
    EXPECT_TRUE(vt::wait_until([&] { return c->conn.sock.load() == -1; }));
    // Checked without a wait: the TLS session has to be gone by the time the socket reads -1.
    EXPECT_FALSE(c->conn.tls.active());
}

TEST(VeNCryptSession, ASendToAServerThatStoppedReadingTimesOut) {
    vt::ScriptedPeer peer;
    std::atomic<bool> done{false};
    vt::ClientPtr c = vt::make_client();
    // Set before the connect and kept short, so that the 3000 ms bound below clearly tells a
    // time-out from a hang.
    c->settings.send_timeout_ms = 500;
    // A small receive buffer makes the client's send run out of room early.
    peer.set_receive_buffer(4096);
    // The server stops reading (its thread busy) once the client's first request came.
    connect_over_tls(peer, c.get(), [&](vt::ScriptedPeer &p) {
        p.wait_count(rfb::UPDATE_REQUEST, 1).call([&] {
            while (!done) std::this_thread::sleep_for(10ms);
        });
    });
    // Sent before the request, the text would be read while the server waits for it.
    ASSERT_TRUE(peer.wait_for_count(rfb::UPDATE_REQUEST, 1));
    const std::string big(8 << 20, 'x');  // far more than both socket buffers hold
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_send_client_cut_text(c.get(), big.data(), static_cast<int>(big.size())), -1);
    EXPECT_LT(ms_since(t0), 3000);
    EXPECT_STREQ(vnc_client_error(c.get()), "Send timed out: the server stopped reading");
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_ERROR);
    t0 = std::chrono::steady_clock::now();
    // The connection has already failed, so this send must be turned down at once. Waiting out the
    // time-out again would take about 500 ms, well over the bound of 100.
    EXPECT_EQ(vnc_send_key(c.get(), 0x61, 1), -1);
    EXPECT_LT(ms_since(t0), 100);
    // Lets the server's thread leave its loop, so that the script can finish.
    done = true;
    t0 = std::chrono::steady_clock::now();
    // Disconnecting after a failure still succeeds and keeps to the same bound as for a healthy
    // session.
    EXPECT_EQ(vnc_disconnect(c.get()), 0);
    EXPECT_LT(ms_since(t0), VNC_DISCONNECT_WAIT_MS + 1500);
}

// A disconnect from another thread during the TLS handshake cancels it.
TEST(VeNCryptSession, ADisconnectCancelsAHandshakeInProgress) {
    vt::ScriptedPeer peer;
    script_offer(peer, {VNC_SECURITY_X509_NONE});
    peer.send({1}).stall(10000);  // no TLS from the server: the client's handshake waits
    peer.start();
    vt::ClientPtr c = vt::make_client();
    choose(c.get(), {VNC_SECURITY_X509_NONE}, certs().ca_file.c_str());
    std::thread stopper([&] {
        // 12 + 1 + 2 + 4 = 19 bytes are sent before TLS. Another 5 make a TLS record header, so at
        // 24 the client's handshake has begun and the disconnect falls inside it.
        vt::wait_until([&] { return peer.received().size() >= 12 + 1 + 2 + 4 + 5; });
        vnc_disconnect(c.get());
    });
    const auto t0 = std::chrono::steady_clock::now();
    // The connect blocks this thread, which is why the disconnect comes from another one.
    EXPECT_EQ(vt::connect_client(c.get(), peer), -1);
    stopper.join();
    // Far below the server's stall of 10000 ms, so the connect can only have ended through the
    // disconnect.
    EXPECT_LT(ms_since(t0), 3000);
    EXPECT_STREQ(vnc_client_error(c.get()), "Connect cancelled by vnc_disconnect");
}

}  // namespace
