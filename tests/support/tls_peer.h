// The server side of TLS for tests: certificates made at test time (a CA and a server
// certificate it signs, with GnuTLS's own API, so no tool is needed), and a server session over
// a connected socket driven without waiting, as the scripted peer drives its socket.
#ifndef VNCDRIVE_TEST_TLS_PEER_H
#define VNCDRIVE_TEST_TLS_PEER_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vt {

struct Pem {
    std::string cert;
    std::string key;
};

// A self-signed authority.
Pem make_ca(const std::string &name);
// A server certificate for the DNS names and IP addresses (text), signed by ca; valid for a day
// around now, or ended an hour ago when expired.
Pem make_server_cert(const Pem &ca, const std::vector<std::string> &dns_names,
                     const std::vector<std::string> &ips, bool expired = false);
// Writes text to path; false on failure.
bool write_file(const std::string &path, const std::string &text);

// What a TLS server session offers: anonymous Diffie-Hellman, or the certificate and its key.
struct TlsServerConfig {
    bool anonymous = false;
    Pem identity;
};

class PeerTls {
   public:
    PeerTls();
    ~PeerTls();
    PeerTls(const PeerTls &) = delete;
    PeerTls &operator=(const PeerTls &) = delete;

    // The handshake on fd, bounded by timeout_ms. False with the reason in error().
    bool handshake(int fd, const TlsServerConfig &config, int timeout_ms);
    // Without waiting: bytes, 0 at the client's end of stream, -1 with errno EAGAIN when
    // nothing is ready, -1 with another errno on error.
    ssize_t recv(void *buf, size_t n);
    // Without waiting; after EAGAIN call again with the same arguments.
    ssize_t send(const void *buf, size_t n);
    // Decrypted bytes waiting.
    size_t pending();
    // close_notify, without waiting.
    void bye();
    const std::string &error() const { return error_; }

   private:
    void *session_ = nullptr;
    void *anon_ = nullptr;
    void *certs_ = nullptr;
    std::string error_;
};

}  // namespace vt

#endif
