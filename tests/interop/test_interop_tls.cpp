// VeNCrypt over TLS against real servers: Xvnc (tigervnc-standalone-server) with X509Vnc,
// X509Plain and TLSVnc, and QEMU's VNC server with X509None. The certificates are made at test
// time (an authority and a server certificate for 127.0.0.1 it signed).
//
// Xvnc checks Plain's user name against -PlainUsers and the password through PAM. The PAM
// service used is runuser, whose first rule (pam_rootok) accepts whoever asks when Xvnc runs as
// root: so the Plain tests run only as root, and show the user name's check, not the password's.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "client_checks.h"
#include "peer_process.h"
#include "tls_peer.h"
#include "x_peers.h"

namespace {

using namespace interop;

#define REQUIRE_XVNC() INTEROP_REQUIRE_SERVER(ServerKind::Xvnc)

constexpr const char *PASSWORD = "tls-pass";

// The authority, a server certificate it signed for 127.0.0.1 and localhost, and an authority
// that signed nothing, as files in dir.
struct CertFiles {
    // Paths, not PEM text: Xvnc and the client are handed file names, so the directory they lie in
    // must outlive both.
    std::string ca, other_ca, cert, key;
    // QEMU's tls-creds-x509 object is given only a directory and looks in it for ca-cert.pem,
    // server-cert.pem and server-key.pem, so these names are fixed; Xvnc gets the paths one by
    // one. The authority's private key stays in memory and is gone on return.
    bool write(const TempDir &dir) {
        const vt::Pem authority = vt::make_ca("interop CA");
        const vt::Pem server = vt::make_server_cert(authority, {"localhost"}, {"127.0.0.1"});
        ca = dir.file("ca-cert.pem");
        other_ca = dir.file("other-ca.pem");
        cert = dir.file("server-cert.pem");
        key = dir.file("server-key.pem");
        // The chain stops at the first failure, and files already written stay. True means all
        // four files exist.
        return !server.cert.empty() && vt::write_file(ca, authority.cert) &&
               vt::write_file(other_ca, vt::make_ca("stranger").cert) &&
               vt::write_file(cert, server.cert) && vt::write_file(key, server.key);
    }
};

// The effective user's name, since that is who Xvnc runs as when started from here. It is empty
// when the user id has no passwd entry.
std::string own_user() {
    const passwd *pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

// The Plain tests' own requirement (see the top of the file); "" when met.
std::string plain_unavailable() {
    if (geteuid() != 0)
        return "X509Plain needs Xvnc to accept a test user through PAM: as root only";
    if (access("/etc/pam.d/runuser", R_OK) != 0) return "no PAM service runuser (util-linux)";
    return "";
}

// types is a comma-separated list handed to Xvnc as it stands; its order matters, as the probe
// test expects the sub-types back in that order. On false, peer.error() has the reason.
bool start_tls_xvnc(XPeer &peer, const CertFiles &certs, const std::string &types) {
    PeerConfig cfg = peer_config(PASSWORD);
    // The refusals come from one address, which Xvnc would block after five.
    cfg.security_args = {"-SecurityTypes", types,     "-X509Cert",           certs.cert,
                         "-X509Key",       certs.key, "-PlainUsers",         own_user(),
                         "-PAMService",    "runuser", "-BlacklistThreshold", "1000"};
    return peer.start_xvnc(cfg);
}

// The trailing defaults let a case name only what it changes: {{VNC_SECURITY_X509_VNC},
// certs.other_ca} leaves the server name null, anonymous TLS off and the user empty.
struct Attempt {
    Attempt(std::vector<int32_t> t, std::string ca, const char *name = nullptr, int anonymous = 0,
            std::string u = "")
        : types(std::move(t)),
          ca_file(std::move(ca)),
          server_name(name),
          allow_anonymous(anonymous),
          user(std::move(u)) {}
    std::vector<int32_t> types;
    std::string ca_file;
    const char *server_name;
    int allow_anonymous;
    std::string user;
};

// All three settings come before vnc_connect and are set on every call, so a client used a second
// time carries nothing over from its first attempt. An empty user becomes null. Returns what
// vnc_connect returns, 0 or -1 in these tests.
int connect_with(vnc_client *c, int port, const Attempt &a, const char *password = PASSWORD) {
    vnc_set_security_types(c, a.types.data(), static_cast<int>(a.types.size()));
    vnc_set_tls_options(c, a.ca_file.c_str(), a.server_name, a.allow_anonymous);
    vnc_set_credentials(c, a.user.empty() ? nullptr : a.user.c_str(), nullptr);
    return vnc_connect(c, "127.0.0.1", port, password);
}

vnc_server_info info_of(vnc_client *c) {
    vnc_server_info info{};
    // The size has to be in place before the call; the other fields start as zero.
    info.size = sizeof info;
    vnc_get_server_info(c, &info);
    return info;
}

// Each test: the certificates written, and an Xvnc started by the test with the sub-types it
// offers.
class XvncTls : public ::testing::Test {
   protected:
    void SetUp() override {
        REQUIRE_XVNC();
        // A fatal failure in SetUp keeps googletest from running the test body, so no test starts
        // a server without its certificate files.
        ASSERT_TRUE(certs.write(dir));
    }

    // Members are destroyed in reverse order, so peer goes before the directory with the
    // certificate files its server was given.
    TempDir dir;
    CertFiles certs;
    XPeer peer;
};

TEST_F(XvncTls, X509SubTypesConnectAndShowTheScreen) {
    ASSERT_TRUE(start_tls_xvnc(peer, certs, "X509Vnc,X509Plain,TLSVnc")) << peer.error();
    ASSERT_TRUE(peer.hide_root_cursor() && peer.fill_root("#2060a0"));
    // Worked out once and checked inside the loop, so that without root only the Plain round is
    // left out and X509Vnc is still tested.
    const std::string plain_missing = plain_unavailable();
    for (int32_t subtype : {VNC_SECURITY_X509_VNC, VNC_SECURITY_X509_PLAIN}) {
        SCOPED_TRACE(subtype);
        if (subtype == VNC_SECURITY_X509_PLAIN && !plain_missing.empty()) {
            std::printf("X509Plain left out: %s\n", plain_missing.c_str());
            continue;
        }
        ClientPtr c = new_client();
        // Only one sub-type is allowed per connection, so success cannot come from another one the
        // server also offers. The user is the one start_tls_xvnc put in -PlainUsers.
        ASSERT_EQ(connect_with(c.get(), peer.port(), {{subtype}, certs.ca, nullptr, 0, own_user()}),
                  0)
            << vnc_client_error(c.get());
        const vnc_server_info info = info_of(c.get());
        EXPECT_EQ(info.vencrypt_subtype, static_cast<uint32_t>(subtype));
        // Counts what the server offered, three, not the single sub-type this client allowed.
        EXPECT_EQ(info.vencrypt_subtype_count, 3);
        std::printf("%s: %s\n", subtype == VNC_SECURITY_X509_VNC ? "X509Vnc" : "X509Plain",
                    info.tls_session);
        EXPECT_EQ(wait_for_same_picture(peer, c.get()), "");
        EXPECT_EQ(vnc_sync(c.get(), 5000), 0) << vnc_client_error(c.get());
        EXPECT_EQ(vnc_disconnect(c.get()), 0);
    }
}

TEST_F(XvncTls, RefusalsSayWhatFailed) {
    ASSERT_TRUE(start_tls_xvnc(peer, certs, "X509Vnc,X509Plain,TLSVnc")) << peer.error();
    // Each case departs in one point from a connection that would be accepted, so the expected
    // text can be put down to that point alone.
    const struct {
        const char *what;
        Attempt attempt;
        const char *password;
        const char *text;  // the start of the error text
    } cases[] = {
        {"another authority",
         {{VNC_SECURITY_X509_VNC}, certs.other_ca},
         PASSWORD,
         "TLS certificate verification failed: unknown issuer"},
        {"another host name",
         {{VNC_SECURITY_X509_VNC}, certs.ca, "vnc.example.org"},
         PASSWORD,
         "TLS certificate verification failed: host name mismatch (the certificate is not for "
         "vnc.example.org)"},
        {"anonymous TLS not allowed",
         {{VNC_SECURITY_TLS_VNC}, certs.ca},
         PASSWORD,
         "Only anonymous TLS sub-types are left, and anonymous TLS is not allowed "
         "(vnc_set_tls_options)"},
        {"a wrong VNC password inside TLS",
         {{VNC_SECURITY_X509_VNC}, certs.ca},
         "not-it",
         "VNC Authentication failed"},
        {"a user Xvnc does not take for Plain",
         {{VNC_SECURITY_X509_PLAIN}, certs.ca, nullptr, 0, "vncdrive-nobody"},
         PASSWORD,
         "Plain authentication failed"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ClientPtr c = new_client();
        EXPECT_EQ(connect_with(c.get(), peer.port(), k.attempt, k.password), -1);
        const std::string text = vnc_client_error(c.get());
        // rfind with position 0 can match only at the start, so this is a prefix test: whatever
        // follows the expected text is left free.
        EXPECT_EQ(text.rfind(k.text, 0), 0u) << text;
        std::printf("%s: %s\n", k.what, text.c_str());
        EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_ERROR);
    }
}

TEST_F(XvncTls, AnonymousTlsConnectsOnlyWhenAllowed) {
    ASSERT_TRUE(start_tls_xvnc(peer, certs, "TLSVnc")) << peer.error();
    ClientPtr c = new_client();
    // The same client is refused first and then connects, so a failed attempt must leave it
    // usable. No authority file is given, as anonymous TLS presents no certificate to check.
    EXPECT_EQ(connect_with(c.get(), peer.port(), {{VNC_SECURITY_TLS_VNC}, "", nullptr, 0}), -1);
    EXPECT_EQ(connect_with(c.get(), peer.port(), {{VNC_SECURITY_TLS_VNC}, "", nullptr, 1}), 0)
        << vnc_client_error(c.get());
    const vnc_server_info info = info_of(c.get());
    EXPECT_EQ(info.vencrypt_subtype, static_cast<uint32_t>(VNC_SECURITY_TLS_VNC));
    EXPECT_NE(std::string(info.tls_session).find("ANON"), std::string::npos) << info.tls_session;
    std::printf("TLSVnc: %s\n", info.tls_session);
    EXPECT_EQ(vnc_sync(c.get(), 5000), 0) << vnc_client_error(c.get());
}

TEST_F(XvncTls, ProbeListsTheOfferedSubTypes) {
    ASSERT_TRUE(start_tls_xvnc(peer, certs, "X509Plain,TLSVnc,X509Vnc")) << peer.error();
    ClientPtr c = new_client();
    ASSERT_EQ(vnc_probe_security(c.get(), "127.0.0.1", peer.port()), 0)
        << vnc_client_error(c.get());
    const vnc_server_info info = info_of(c.get());
    EXPECT_EQ(info.vencrypt_version_major, 0);
    EXPECT_EQ(info.vencrypt_version_minor, 2);
    ASSERT_EQ(info.vencrypt_subtype_count, 3);
    // The list keeps the server's order, not numeric order: X509Plain is 262, TLSVnc 258 and
    // X509Vnc 261, as passed to -SecurityTypes above.
    EXPECT_EQ(info.vencrypt_subtypes[0], 262u);
    EXPECT_EQ(info.vencrypt_subtypes[1], 258u);
    EXPECT_EQ(info.vencrypt_subtypes[2], 261u);
}

// QEMU's VNC server with x509 credentials (no client certificate asked for) offers X509None.
TEST(QemuTls, X509NoneConnects) {
    INTEROP_REQUIRE({"qemu-system-x86_64", "qemu-system-x86"});
    TempDir dir;
    CertFiles certs;
    ASSERT_TRUE(certs.write(dir));
    ChildPtr qemu;
    int port = -1;
    for (int attempt = 0; attempt < 5 && port < 0; ++attempt) {
        // Displays run from 100 to 899, so ports from 6000 to 6799. The process id keeps parallel
        // runs apart and each attempt jumps by 131: process 1000 tries display 700 (7000 % 800 +
        // 100), then 831.
        const int display = 100 + static_cast<int>((getpid() * 7 + attempt * 131) % 800);
        // A port that already answers belongs to someone else, and the wait below would take it
        // for QEMU's.
        if (loopback_port_accepts(5900 + display)) continue;
        SpawnOptions o;
        o.output_path = dir.file("qemu-" + std::to_string(attempt) + ".log");
        qemu = ChildProcess::spawn(
            {"qemu-system-x86_64", "-display", "none", "-nodefaults", "-machine", "none", "-S",
             "-object",
             "tls-creds-x509,id=tls0,dir=" + dir.file("") + ",endpoint=server,verify-peer=off",
             "-vnc", "127.0.0.1:" + std::to_string(display) + ",tls-creds=tls0"},
            o);
        ASSERT_TRUE(qemu) << "qemu-system-x86_64 cannot be started";
        const auto deadline = deadline_in(10000);
        // Ends when QEMU exits, when it listens or after ten seconds, whichever is first.
        while (qemu->running() && !loopback_port_accepts(5900 + display) && ms_left(deadline) > 0)
            sleep_ms(20);
        // Both are asked again because the loop also ends on an exit or a time-out; port then
        // stays -1 and the next attempt tries another display.
        if (qemu->running() && loopback_port_accepts(5900 + display)) port = 5900 + display;
    }
    ASSERT_GT(port, 0) << "QEMU did not listen";
    ClientPtr c = new_client();
    // The wrong authority goes first: its refusal shows that the certificate is really checked,
    // which gives the success below its meaning.
    EXPECT_EQ(connect_with(c.get(), port, {{VNC_SECURITY_X509_NONE}, certs.other_ca}), -1);
    EXPECT_EQ(std::string(vnc_client_error(c.get()))
                  .rfind("TLS certificate verification failed: unknown issuer", 0),
              0u)
        << vnc_client_error(c.get());
    ASSERT_EQ(connect_with(c.get(), port, {{VNC_SECURITY_X509_NONE}, certs.ca}), 0)
        << vnc_client_error(c.get());
    const vnc_server_info info = info_of(c.get());
    EXPECT_EQ(info.vencrypt_subtype, static_cast<uint32_t>(VNC_SECURITY_X509_NONE));
    std::printf("QEMU X509None: %s, %dx%d \"%s\"\n", info.tls_session, info.width, info.height,
                info.desktop_name);
    EXPECT_EQ(vnc_sync(c.get(), 5000), 0) << vnc_client_error(c.get());
    EXPECT_EQ(vnc_disconnect(c.get()), 0);
}

}  // namespace
