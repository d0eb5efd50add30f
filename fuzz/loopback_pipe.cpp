#include "loopback_pipe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vfuzz {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int IO_TIMEOUT_MS = 5000;

int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// libFuzzer's timers interrupt the wait; it resumes with the time that is left, so a signal
// every few milliseconds cannot keep it waiting past its bound.
bool wait_for(int fd, short events, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd p{fd, events, 0};
    int r;
    for (;;) {
        r = poll(&p, 1, timeout_ms);
        if (r >= 0 || errno != EINTR) break;
        timeout_ms = ms_until(deadline);
    }
    return r > 0;
}

Listener make_listener() {
    Listener l;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        std::perror("fuzz listener");
        std::abort();  // without it no input can be run at all
    }
    l.fd = s;
    l.port = ntohs(a.sin_port);
    return l;
}

}  // namespace

const Listener &shared_listener() {
    static const Listener l = make_listener();
    return l;
}

int accept_one(const Listener &l, int timeout_ms) {
    if (!wait_for(l.fd, POLLIN, timeout_ms)) return -1;
    int fd;
    do {
        fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

namespace {

// The outcome of a connect that a signal interrupted (libFuzzer's timers send them): the
// connection goes on being made in the background.
bool interrupted_connect_made(int s) {
    if (!wait_for(s, POLLOUT, IO_TIMEOUT_MS)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    return getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

}  // namespace

int connect_loopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 &&
        !(errno == EINTR && interrupted_connect_made(s))) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

bool read_exact(int fd, void *buf, size_t n) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        if (!wait_for(fd, POLLIN, IO_TIMEOUT_MS)) return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void *buf, size_t n) {
    const auto *p = static_cast<const uint8_t *>(buf);
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

PumpResult pump(int fd, const uint8_t *out, size_t n, Bytes *keep) {
    PumpResult res;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool write_open = true;
    uint8_t buf[65536];
    // Any progress in either direction restarts the clock: only a stall counts as a hang.
    auto deadline = Clock::now() + std::chrono::milliseconds(HANG_LIMIT_MS);
    for (;;) {
        if (write_open && res.sent == n) {
            shutdown(fd, SHUT_WR);  // the other side now meets end of stream, never a time-out
            write_open = false;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
        int r = poll(&p, 1, ms_until(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            res.hung = true;
            return res;
        }
        if (r < 0) return res;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                res.peer_closed = true;
                return res;
            }
            if (got > 0) {
                res.received += static_cast<uint64_t>(got);
                if (keep != nullptr) keep->insert(keep->end(), buf, buf + got);
                deadline = Clock::now() + std::chrono::milliseconds(HANG_LIMIT_MS);
            }
        }
        if (write_open && (p.revents & POLLOUT)) {
            ssize_t put = send(fd, out + res.sent, n - res.sent, MSG_NOSIGNAL);
            if (put > 0) {
                res.sent += static_cast<size_t>(put);
                deadline = Clock::now() + std::chrono::milliseconds(HANG_LIMIT_MS);
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                write_open = false;  // the other side is gone; read what is left of it
            }
        }
    }
}

}  // namespace vfuzz
