// A one-connection loopback server whose connection a test drives by hand, for behaviour that a
// scripted peer (which reads whatever arrives) cannot show: a server that writes without reading,
// or stops reading altogether.
#ifndef VNCDRIVE_TEST_RAW_SERVER_H
#define VNCDRIVE_TEST_RAW_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "rfb_bytes.h"

namespace vt {

inline bool send_all(int fd, const Bytes &b) {
    size_t at = 0;
    while (at < b.size()) {
        ssize_t n = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Reads and drops n bytes, each wait bounded by 5 s.
inline bool recv_all(int fd, size_t n) {
    uint8_t buf[256];
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        ssize_t r = recv(fd, buf, n < sizeof buf ? n : sizeof buf, 0);
        if (r <= 0) return false;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The server's side of a 3.8 handshake with security None, up to ServerInit.
inline bool serve_handshake(int fd, uint16_t w, uint16_t h, const std::string &name) {
    return send_all(fd, rfb::greeting(3, 8)) && recv_all(fd, 12) &&
           send_all(fd, rfb::security_types({1})) && recv_all(fd, 1) &&
           send_all(fd, rfb::u32_bytes(0)) && recv_all(fd, 1) &&
           send_all(fd, rfb::server_init(w, h, name));
}

class RawServer {
   public:
    // handler runs on the server's thread with the accepted connection, which is closed after it.
    // rcvbuf, when positive, is the accepted socket's receive buffer (a small window).
    explicit RawServer(std::function<void(int)> handler, int rcvbuf = 0)
        : handler_(std::move(handler)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(listen_fd_, 1) == 0 &&
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            handler_(fd);
            close(fd);
        });
    }
    RawServer(const RawServer &) = delete;
    RawServer &operator=(const RawServer &) = delete;
    ~RawServer() {
        join();
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    int port() const { return port_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

   private:
    std::function<void(int)> handler_;
    int listen_fd_ = -1;
    int port_ = -1;
    std::thread thread_;
};

}  // namespace vt

#endif
