// A byte-level RFB client for tests of the library's test server, and the messages and expected
// bytes of that server. The client connects to 127.0.0.1 and bounds every read in time, so a
// server that goes quiet fails the test instead of hanging it.
#ifndef VNCDRIVE_TEST_SERVER_RAW_CLIENT_H
#define VNCDRIVE_TEST_SERVER_RAW_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rfb_bytes.h"
#include "vnc_client.h"

namespace vt {

class RawClient {
   public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const std::vector<uint8_t> &b) {
        return vnc_sock_write_exact(fd_, b.data(), b.size()) == 0;
    }
    bool send(const std::string &s) { return vnc_sock_write_exact(fd_, s.data(), s.size()) == 0; }

    // Exactly n bytes, or an empty vector when they did not all come within timeout_ms per wait.
    std::vector<uint8_t> read(size_t n, int timeout_ms = 3000) {
        std::vector<uint8_t> b(n);
        if (vnc_sock_read_exact(fd_, b.data(), n, timeout_ms) != 0) return {};
        return b;
    }
    std::string read_text(size_t n, int timeout_ms = 3000) {
        const std::vector<uint8_t> b = read(n, timeout_ms);
        return std::string(b.begin(), b.end());
    }

    // True when the server closes the connection within timeout_ms without sending another byte.
    bool closed_by_peer(int timeout_ms = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        uint8_t byte;
        return recv(fd_, &byte, 1, 0) <= 0;
    }

    // Ends this side's sending, so that a read of the server's that waits for more fails at once.
    void half_close() { shutdown(fd_, SHUT_WR); }

   private:
    int fd_ = -1;
};

// Messages and expected bytes of the test server, built from the documented layouts rather than
// from the server's code.
namespace test_server_wire {

constexpr char VERSION_38[] = "RFB 003.008\n";
constexpr size_t UPDATE_SIZE = 4144;
constexpr char CUT_TEXT[] = "TarnwickMockCutText";

inline Bytes expected_server_init(uint16_t w = 640, uint16_t h = 480) {
    return rfb::server_init(w, h, "TarnwickMockVNC");
}

// The default update: a 32 x 32 Raw gradient and a green 32 x 32 RRE rectangle with a red square.
inline Bytes expected_update() {
    Bytes b = rfb::update_header(2);
    rfb::bytes(b, rfb::rect(0, 0, 32, 32, 0));
    for (uint32_t r = 0; r < 32; ++r) {
        for (uint32_t c = 0; c < 32; ++c) rfb::pixel(b, 0xFF0000FFu | (r << 19) | (c << 11));
    }
    rfb::bytes(b, rfb::rect(40, 40, 32, 32, 2));
    rfb::u32(b, 1);
    rfb::pixel(b, 0xFF00FF00u);
    rfb::pixel(b, 0xFFFF0000u);
    for (uint16_t v : {4, 4, 24, 24}) rfb::u16(b, v);
    return b;
}
inline Bytes expected_update_with_cut_text() {
    return rfb::cat({expected_update(), rfb::server_cut_text(CUT_TEXT)});
}

inline Bytes key_event(uint8_t down, uint32_t keysym) {
    Bytes b{rfb::KEY_EVENT, down, 0, 0};
    rfb::u32(b, keysym);
    return b;
}
inline Bytes pointer_event(uint8_t mask, uint16_t x, uint16_t y) {
    Bytes b{rfb::POINTER_EVENT, mask};
    rfb::u16(b, x);
    rfb::u16(b, y);
    return b;
}
inline Bytes update_request() {
    return {rfb::UPDATE_REQUEST, 1, 0, 0, 0, 0, 0, 10, 0, 10};
}
inline Bytes client_cut_text_header(uint32_t length) {
    Bytes b{rfb::CLIENT_CUT_TEXT, 0, 0, 0};
    rfb::u32(b, length);
    return b;
}

inline Bytes response_to(const Bytes &challenge, const char *password) {
    Bytes r(16);
    vnc_des_encrypt_challenge(challenge.data(), password, r.data());
    return r;
}

// The recorded events as JSON (emptying the record), or "?" when the export failed.
inline std::string events() {
    std::vector<char> buf(10242);
    if (vnc_test_server_get_events(buf.data(), static_cast<int>(buf.size())) < 0) return "?";
    return buf.data();
}

// A 3.8 handshake, VNC Authentication when a password is given, else None (shared flag set).
// Returns the 39 bytes of ServerInit, or nothing when any step before it went differently.
inline Bytes handshake(RawClient &c, const char *password) {
    if (!c.ok() || c.read_text(12) != VERSION_38 || !c.send(std::string(VERSION_38))) return {};
    const uint8_t type = password != nullptr ? rfb::SECURITY_VNC_AUTH : rfb::SECURITY_NONE;
    if (c.read(2) != Bytes{1, type} || !c.send(Bytes{type})) return {};
    if (password != nullptr) {
        const Bytes challenge = c.read(16);
        if (challenge.size() != 16 || !c.send(response_to(challenge, password))) return {};
    }
    if (c.read(4) != rfb::u32_bytes(rfb::SECURITY_RESULT_OK) || !c.send(Bytes{1})) return {};
    return c.read(expected_server_init().size());
}

}  // namespace test_server_wire

}  // namespace vt

#endif
