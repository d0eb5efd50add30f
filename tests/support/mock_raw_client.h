// A byte-level RFB client for tests of the library's test server: it connects to 127.0.0.1, and
// every read is bounded in time, so a server that goes quiet fails the test instead of hanging it.
#ifndef VNCDRIVE_TEST_MOCK_RAW_CLIENT_H
#define VNCDRIVE_TEST_MOCK_RAW_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace vt

#endif
