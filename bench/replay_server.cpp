/*
 * Replays one recording to one loopback client from a thread of its own, and supplies the clock
 * readings used for timing. start sets the port and launches run, so it must succeed before dial;
 * run accepts the client and hands the socket to serve. The thread writes ok_, error_ and cpu_ns_
 * without a lock, so they may be read only after join. The recording is held by reference and must
 * outlive the server.
 */
#include "replay_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// No progress for this long ends the replay: the client is stuck or gone.
constexpr int STALL_MS = 10000;
// Upper limit for one send, so that the loop in serve gets back to reading the client's bytes
// between chunks.
constexpr size_t SEND_CHUNK = 256 * 1024;

uint64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Blocking exact read with a per-wait time-out, for the handshake.
bool read_exact(int fd, void *buf, size_t n) {
    // recv may return fewer bytes than asked for, so the loop goes on until n is used up. A
    // time-out, an error or an early close all give false.
    auto p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, STALL_MS) <= 0) return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void *buf, size_t n) {
    auto p = static_cast<const uint8_t *>(buf);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole process.
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

// Measures the calling thread, so run has to take both of its readings on the server thread
// itself.
uint64_t thread_cpu_ns() {
    return clock_ns(CLOCK_THREAD_CPUTIME_ID);
}
uint64_t process_cpu_ns() {
    return clock_ns(CLOCK_PROCESS_CPUTIME_ID);
}
uint64_t wall_ns() {
    return clock_ns(CLOCK_MONOTONIC);
}

replay_server::replay_server(const recording &rec, bool with_handshake)
    : rec_(rec), with_handshake_(with_handshake) {}

replay_server::~replay_server() {
    // The join comes first because run still uses the members and closes listen_fd_ itself. The
    // close below is for a server whose thread never started.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

int replay_server::dial(std::string *error) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        *error = std::string("connect: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        std::string no_client;
        // With no client, run waits up to STALL_MS (10 seconds) before it ends, so a failed dial
        // can take that long. The server's own error goes into a throwaway string to keep
        // connect's reason.
        join(&no_client);
        return -1;
    }
    return fd;
}

bool replay_server::start(std::string *error) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left at 0, so the system picks a free port and getsockname reads it back.
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 1) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        *error = std::string("bind/listen on 127.0.0.1: ") + std::strerror(errno);
        return false;
    }
    port_ = ntohs(a.sin_port);
    // The thread starts last, when listen_fd_ and port_ are set. The socket is already listening,
    // so a client may connect before run reaches accept4.
    thread_ = std::thread([this] { run(); });
    return true;
}

bool replay_server::join(std::string *error) {
    if (thread_.joinable()) thread_.join();
    // *error is left untouched on success.
    if (!ok_) *error = error_;
    return ok_;
}

void replay_server::run() {
    uint64_t cpu0 = thread_cpu_ns();
    pollfd pf{listen_fd_, POLLIN, 0};
    if (poll(&pf, 1, STALL_MS) <= 0) {
        error_ = "replay server: no client connected";
    } else {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            error_ = std::string("replay server: accept: ") + std::strerror(errno);
        } else {
            int one = 1;
            // Sends the small handshake messages at once instead of holding them back to be
            // merged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ok_ = serve(fd);
            close(fd);
        }
    }
    // One client is all this server takes; the -1 keeps the destructor from closing the descriptor
    // a second time.
    close(listen_fd_);
    listen_fd_ = -1;
    cpu_ns_ = thread_cpu_ns() - cpu0;
}

bool replay_server::serve(int fd) {
    if (with_handshake_) {
        uint8_t version[12], choice = 0, client_init = 0;
        const uint8_t security[2] = {1, 1};  // one type: None
        const uint8_t result[4] = {0, 0, 0, 0};
        std::vector<uint8_t> init = server_init_message(rec_);
        // The || chain runs left to right and stops at the first failure, which keeps the two
        // sides in turn. The client's version is read but not compared; its security choice must
        // be 1, the one type offered.
        if (!write_all(fd, "RFB 003.008\n", 12) || !read_exact(fd, version, 12) ||
            !write_all(fd, security, 2) || !read_exact(fd, &choice, 1) || choice != 1 ||
            !write_all(fd, result, 4) || !read_exact(fd, &client_init, 1) ||
            !write_all(fd, init.data(), init.size())) {
            error_ = "replay server: handshake failed";
            return false;
        }
    }
    // Send the updates while dropping whatever the client sends, never blocking on either side.
    const uint8_t *p = rec_.wire.data();
    size_t left = rec_.wire.size();
    uint8_t sink[4096];
    bool peer_closed = false;
    while (left > 0) {
        // After the client's end of stream the socket stays readable, so POLLIN is dropped;
        // otherwise poll would return at once each time and the loop would spin.
        pollfd pf{fd, static_cast<short>(peer_closed ? POLLOUT : POLLIN | POLLOUT), 0};
        if (poll(&pf, 1, STALL_MS) <= 0) {
            error_ = "replay server: client stopped reading";
            return false;
        }
        if ((pf.revents & POLLIN) && !peer_closed) {
            ssize_t r = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (r == 0) peer_closed = true;
        }
        // poll reports these two even when they are not asked for. Data is still left to send
        // here, so the replay cannot be completed.
        if (pf.revents & (POLLERR | POLLHUP)) {
            error_ = "replay server: client closed before the end of the recording";
            return false;
        }
        if (pf.revents & POLLOUT) {
            ssize_t r =
                send(fd, p, left < SEND_CHUNK ? left : SEND_CHUNK, MSG_NOSIGNAL | MSG_DONTWAIT);
            // A full socket buffer is no failure: the loop goes back to poll and waits for room.
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                error_ = std::string("replay server: send: ") + std::strerror(errno);
                return false;
            }
            if (r > 0) {
                // send may take only part of a chunk, so the position moves by what was accepted:
                // if 100000 of 262144 bytes go out, the next send starts 100000 further on.
                p += r;
                left -= static_cast<size_t>(r);
            }
        }
    }
    // Half-close, then drain until the client closes too: closing with unread bytes would reset
    // the connection and could drop data the client has not read yet.
    shutdown(fd, SHUT_WR);
    while (!peer_closed) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, STALL_MS) <= 0) {
            error_ = "replay server: client did not close after the recording";
            return false;
        }
        ssize_t r = recv(fd, sink, sizeof sink, 0);
        // An error on the socket ends the drain just as an orderly close does; by now every update
        // has been handed to the socket.
        if (r <= 0) peer_closed = true;
    }
    return true;
}
