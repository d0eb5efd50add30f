/*
 * Issues short-lived test certificates and runs the server end of a TLS session, both with GnuTLS.
 * A certificate is filled in, given its extensions, signed and exported as PEM; a CA's PEM is
 * parsed again whenever it signs a server certificate. PeerTls does a handshake on a caller's
 * socket and then offers reads and writes that report errors through errno, as socket calls do.
 * The handshake must have succeeded before any of the data calls, which use session_ without
 * checking it.
 */
#include "tls_peer.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <fstream>

namespace vt {

namespace {

struct Key {
    gnutls_x509_privkey_t k = nullptr;
    Key() {
        gnutls_x509_privkey_init(&k);
        // The macro packs the curve into the bits argument, so the key is made on P-256 itself
        // rather than on a curve picked by size.
        gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    }
    ~Key() { gnutls_x509_privkey_deinit(k); }
};

// Frees the certificate handle at scope end, on every path out of the functions below.
struct Crt {
    gnutls_x509_crt_t c = nullptr;
    Crt() { gnutls_x509_crt_init(&c); }
    ~Crt() { gnutls_x509_crt_deinit(c); }
};

// GnuTLS allocates the PEM text, so it is copied into the string and then released with
// gnutls_free. A failed export gives an empty string.
std::string export_crt(gnutls_x509_crt_t c) {
    gnutls_datum_t out{};
    if (gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &out) != 0) return "";
    std::string s(reinterpret_cast<char *>(out.data), out.size);
    gnutls_free(out.data);
    return s;
}

std::string export_key(gnutls_x509_privkey_t k) {
    gnutls_datum_t out{};
    if (gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &out) != 0) return "";
    std::string s(reinterpret_cast<char *>(out.data), out.size);
    gnutls_free(out.data);
    return s;
}

// Sets what CA and server certificates have in common. It must run before signing, because the
// signature covers these fields.
void fill_common(gnutls_x509_crt_t c, gnutls_x509_privkey_t k, const std::string &cn,
                 unsigned serial, time_t from, time_t until) {
    // Version 3 is what allows the extensions that the callers add.
    gnutls_x509_crt_set_version(c, 3);
    // The serial goes out high byte first: 0x00ABCDEF becomes 00 AB CD EF.
    const unsigned char s[4] = {
        static_cast<unsigned char>(serial >> 24), static_cast<unsigned char>(serial >> 16),
        static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)};
    gnutls_x509_crt_set_serial(c, s, sizeof s);
    gnutls_x509_crt_set_activation_time(c, from);
    gnutls_x509_crt_set_expiration_time(c, until);
    gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                  static_cast<unsigned>(cn.size()));
    gnutls_x509_crt_set_key(c, k);
}

// Both handles must be initialised already. The casts are there because a datum holds a non-const
// pointer; the import only reads the text.
bool import(const Pem &pem, Crt &crt, gnutls_x509_privkey_t key) {
    const gnutls_datum_t c{reinterpret_cast<unsigned char *>(const_cast<char *>(pem.cert.data())),
                           static_cast<unsigned>(pem.cert.size())};
    const gnutls_datum_t k{reinterpret_cast<unsigned char *>(const_cast<char *>(pem.key.data())),
                           static_cast<unsigned>(pem.key.size())};
    return gnutls_x509_crt_import(crt.c, &c, GNUTLS_X509_FMT_PEM) == 0 &&
           gnutls_x509_privkey_import(key, &k, GNUTLS_X509_FMT_PEM) == 0;
}

unsigned next_serial() {
    // Starts from the low 24 bits of the clock and counts up, so certificates made in one process
    // get different serials. The mask keeps the first byte 0 at the start, and with it the number
    // positive in DER.
    static unsigned serial = static_cast<unsigned>(time(nullptr)) & 0xFFFFFF;
    return ++serial;
}

}  // namespace

Pem make_ca(const std::string &name) {
    Key key;
    Crt crt;
    const time_t now = time(nullptr);
    // Valid from an hour ago until a day from now, so a small clock difference does not matter.
    fill_common(crt.c, key.k, name, next_serial(), now - 3600, now + 86400);
    // Marks the certificate as a CA; -1 sets no limit on the path length.
    gnutls_x509_crt_set_basic_constraints(crt.c, 1, -1);
    gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN);
    // The certificate is its own issuer here, which makes it self-signed.
    gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0);
    return {export_crt(crt.c), export_key(key.k)};
}

Pem make_server_cert(const Pem &ca, const std::vector<std::string> &dns_names,
                     const std::vector<std::string> &ips, bool expired) {
    Crt ca_crt;
    // A bare handle, since Key's constructor would generate a new key where the CA's is to be
    // imported.
    gnutls_x509_privkey_t ca_key = nullptr;
    gnutls_x509_privkey_init(&ca_key);
    Pem out;
    // When the CA does not parse, out keeps its empty strings, and that is the caller's only sign
    // of failure.
    if (import(ca, ca_crt, ca_key)) {
        Key key;
        Crt crt;
        const time_t now = time(nullptr);
        const std::string cn = dns_names.empty() ? "server" : dns_names[0];
        // The expired window ran from 24 hours ago to one hour ago, so only the dates set it apart
        // from a valid certificate.
        if (expired)
            fill_common(crt.c, key.k, cn, next_serial(), now - 86400, now - 3600);
        else
            fill_common(crt.c, key.k, cn, next_serial(), now - 3600, now + 86400);
        gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1);
        gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE);
        gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0);
        // The append flag adds each name to the extension; without it a later name would replace
        // the earlier ones.
        for (const std::string &n : dns_names)
            gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, n.data(),
                                                 static_cast<unsigned>(n.size()),
                                                 GNUTLS_FSAN_APPEND);
        for (const std::string &ip : ips) {
            unsigned char a[16];
            int len = 0;
            if (inet_pton(AF_INET, ip.c_str(), a) == 1)
                len = 4;
            else if (inet_pton(AF_INET6, ip.c_str(), a) == 1)
                len = 16;
            if (len > 0)
                gnutls_x509_crt_set_subject_alt_name(
                    crt.c, GNUTLS_SAN_IPADDRESS, a, static_cast<unsigned>(len), GNUTLS_FSAN_APPEND);
        }
        // Signing comes last, as a change to the certificate after it would not match the
        // signature.
        gnutls_x509_crt_sign2(crt.c, ca_crt.c, ca_key, GNUTLS_DIG_SHA256, 0);
        out = {export_crt(crt.c), export_key(key.k)};
    }
    gnutls_x509_privkey_deinit(ca_key);
    return out;
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    // If the open failed, the stream is already in a failed state: nothing is written and the
    // result is false.
    f << text;
    return static_cast<bool>(f);
}

PeerTls::PeerTls() = default;

PeerTls::~PeerTls() {
    // The session goes first, because it refers to the credentials that are freed after it.
    if (session_) gnutls_deinit(static_cast<gnutls_session_t>(session_));
    if (anon_)
        gnutls_anon_free_server_credentials(static_cast<gnutls_anon_server_credentials_t>(anon_));
    if (certs_)
        gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(certs_));
}

bool PeerTls::handshake(int fd, const TlsServerConfig &config, int timeout_ms) {
    signal(SIGPIPE, SIG_IGN);  // the library's own send() on a client gone
    gnutls_session_t s = nullptr;
    gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NONBLOCK);
    // Stored at once, like the credentials below, so that the destructor frees it after an early
    // return too.
    session_ = s;
    if (config.anonymous) {
        gnutls_anon_server_credentials_t anon = nullptr;
        gnutls_anon_allocate_server_credentials(&anon);
        anon_ = anon;
        gnutls_credentials_set(s, GNUTLS_CRD_ANON, anon);
        // NORMAL leaves anonymous key exchange out, so it has to be added by name, or a client
        // offering only that would find nothing in common.
        gnutls_priority_set_direct(s, "NORMAL:+ANON-ECDH:+ANON-DH", nullptr);
    } else {
        gnutls_certificate_credentials_t certs = nullptr;
        gnutls_certificate_allocate_credentials(&certs);
        certs_ = certs;
        const gnutls_datum_t c{
            reinterpret_cast<unsigned char *>(const_cast<char *>(config.identity.cert.data())),
            static_cast<unsigned>(config.identity.cert.size())};
        const gnutls_datum_t k{
            reinterpret_cast<unsigned char *>(const_cast<char *>(config.identity.key.data())),
            static_cast<unsigned>(config.identity.key.size())};
        if (gnutls_certificate_set_x509_key_mem(certs, &c, &k, GNUTLS_X509_FMT_PEM) < 0) {
            error_ = "bad certificate";
            return false;
        }
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, certs);
        gnutls_set_default_priority(s);
    }
    gnutls_transport_set_int(s, fd);
    // One deadline bounds the whole handshake, however many waits it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int r = gnutls_handshake(s);
        if (r == 0) return true;
        // Codes that are not fatal, such as a warning alert, fall through to the wait and another
        // try.
        if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(r)) {
            error_ = gnutls_strerror(r);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = "handshake timed out";
            return false;
        }
        // Waits for the direction in which GnuTLS was blocked. The 10 ms cap brings the loop back
        // to the deadline check, and poll's result is not needed because the next handshake call
        // finds out for itself.
        pollfd p{fd, static_cast<short>(gnutls_record_get_direction(s) ? POLLOUT : POLLIN), 0};
        poll(&p, 1, 10);
    }
}

ssize_t PeerTls::recv(void *buf, size_t n) {
    auto s = static_cast<gnutls_session_t>(session_);
    for (;;) {
        const ssize_t r = gnutls_record_recv(s, buf, n);
        if (r >= 0) return r;
        if (r == GNUTLS_E_INTERRUPTED) continue;
        if (r == GNUTLS_E_AGAIN) {
            errno = EAGAIN;
            return -1;
        }
        // A connection closed without TLS's closing alert counts as a plain end of stream, like an
        // orderly close.
        if (r == GNUTLS_E_PREMATURE_TERMINATION) return 0;
        // Every other negative code, fatal or not, is reported as a reset connection.
        errno = ECONNRESET;
        return -1;
    }
}

ssize_t PeerTls::send(const void *buf, size_t n) {
    // One record holds at most 16384 bytes, so the result can be less than n and the caller must
    // send the rest. After EAGAIN, GnuTLS expects the retry to have the same buffer and size.
    const ssize_t r = gnutls_record_send(static_cast<gnutls_session_t>(session_), buf, n);
    if (r >= 0) return r;
    errno = r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED ? EAGAIN : EPIPE;
    return -1;
}

// Counts bytes already decrypted inside GnuTLS. poll on the socket cannot see them, so check this
// before waiting for more input.
size_t PeerTls::pending() {
    return gnutls_record_check_pending(static_cast<gnutls_session_t>(session_));
}

void PeerTls::bye() {
    // Sends the closing alert without waiting for the peer's. The socket itself stays open, as it
    // belongs to the caller.
    gnutls_bye(static_cast<gnutls_session_t>(session_), GNUTLS_SHUT_WR);
}

}  // namespace vt
