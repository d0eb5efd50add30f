#include "net/in_stream.h"

#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>

namespace {

using steady = std::chrono::steady_clock;

// The largest piece one receive asks for straight into a destination.
constexpr uint64_t MAX_PIECE = 1u << 30;
// Rows per receive: one iovec each, and one more for the buffer.
constexpr int MAX_ROW_IOVECS = 256;

// Waits for readability as vnc_sock_read_exact does: a signal restarts the wait with the time
// that is left; a negative timeout does not wait here at all (the receive blocks instead).
int wait_readable(int fd, int timeout_ms) {
    if (timeout_ms < 0) return 1;
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        int wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, wait_ms);
        if (r >= 0 || errno != EINTR) return r;
    }
}

ssize_t receive_into(vnc_in_stream *in, iovec *iov, int count, int flags) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t r;
    do {
        // Blocking receives come only after poll reported data, so the lock is held briefly.
        std::lock_guard<std::mutex> guard(in->recv_lock);
        r = recvmsg(in->fd, &m, flags);
        if (r > 0) in->received.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
    } while (r < 0 && errno == EINTR);
    return r;
}

// One receive into the given pieces (the buffer may be the last of them), waiting first with the
// time-out only when nothing has arrived yet: a stream that keeps coming costs one system call per
// receive. The count received, or -1 on time-out, error or an orderly close.
ssize_t receive(vnc_in_stream *in, iovec *iov, int count, int timeout_ms) {
    ssize_t r = receive_into(in, iov, count, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (wait_readable(in->fd, timeout_ms) <= 0) return -1;
        r = receive_into(in, iov, count, 0);
    }
    return r > 0 ? r : -1;
}

// Moves up to n held bytes to dst; returns how many.
size_t take_held(vnc_in_stream *in, uint8_t *dst, size_t n) {
    size_t k = in_held(in) < n ? in_held(in) : n;
    std::memcpy(dst, in->buf + in->pos, k);
    in->pos += static_cast<uint32_t>(k);
    return k;
}

}  // namespace

void in_attach(vnc_in_stream *in, int fd) {
    std::lock_guard<std::mutex> guard(in->recv_lock);
    in->fd = fd;
    in->pos = in->end = 0;
    in->received.store(0, std::memory_order_relaxed);
}

uint64_t in_arrived_by_now(vnc_in_stream *in) {
    std::lock_guard<std::mutex> guard(in->recv_lock);
    int waiting = 0;
    if (in->fd < 0 || ioctl(in->fd, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
    return in->received.load(std::memory_order_relaxed) + static_cast<uint64_t>(waiting);
}

int in_read_more(vnc_in_stream *in, void *dst, uint64_t n, int timeout_ms) {
    auto *out = static_cast<uint8_t *>(dst);
    size_t held = take_held(in, out, in_held(in));
    out += held;
    n -= held;
    in->pos = in->end = 0;
    while (n > 0) {
        // The rest goes straight into dst; what the socket has beyond it fills the buffer.
        bool last = n <= MAX_PIECE;
        iovec iov[2] = {{out, last ? n : MAX_PIECE}, {in->buf, VNC_IN_BUFFER_SIZE}};
        ssize_t r = receive(in, iov, last ? 2 : 1, timeout_ms);
        if (r < 0) return -1;
        auto got = static_cast<uint64_t>(r);
        if (got > n) {
            in->end = static_cast<uint32_t>(got - n);
            return 0;
        }
        out += got;
        n -= got;
    }
    return 0;
}

int in_read_rows(vnc_in_stream *in, uint8_t *dst, size_t row_bytes, size_t pitch, uint32_t rows,
                 int timeout_ms) {
    if (row_bytes == 0) return 0;
    uint32_t row = 0;
    size_t off = 0;  // bytes of dst row `row` already filled
    while (row < rows && in_held(in) > 0) {
        off += take_held(in, dst + row * pitch + off, row_bytes - off);
        if (off == row_bytes) {
            ++row;
            off = 0;
        }
    }
    if (row == rows) return 0;
    in->pos = in->end = 0;
    while (row < rows) {
        iovec iov[MAX_ROW_IOVECS + 1];
        int count = 0;
        for (uint32_t r = row; r < rows && count < MAX_ROW_IOVECS; ++r, ++count) {
            size_t skip = r == row ? off : 0;
            iov[count] = {dst + r * pitch + skip, row_bytes - skip};
        }
        bool all_rows = row + static_cast<uint32_t>(count) == rows;
        if (all_rows) iov[count++] = {in->buf, VNC_IN_BUFFER_SIZE};
        ssize_t r = receive(in, iov, count, timeout_ms);
        if (r < 0) return -1;
        auto got = static_cast<size_t>(r);
        // Walk the rows that were filled; anything past the last row is in the buffer.
        while (got > 0 && row < rows) {
            size_t k = row_bytes - off < got ? row_bytes - off : got;
            off += k;
            got -= k;
            if (off == row_bytes) {
                ++row;
                off = 0;
            }
        }
        in->end = static_cast<uint32_t>(got);
    }
    return 0;
}

int in_discard(vnc_in_stream *in, uint64_t n, uint8_t *scratch, size_t piece, int timeout_ms) {
    while (n > 0) {
        uint64_t chunk = n < piece ? n : piece;
        if (in_read(in, scratch, chunk, timeout_ms) != 0) return -1;
        n -= chunk;
    }
    return 0;
}

int in_poll(vnc_in_stream *in, int timeout_ms, short *revents) {
    if (in_held(in) > 0) {
        *revents = POLLIN;
        return 1;
    }
    // A signal resumes the wait with the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd p{in->fd, POLLIN, 0};
    int r;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        r = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r >= 0 || errno != EINTR) break;
    }
    *revents = p.revents;
    return r;
}

bool in_fill_ready(vnc_in_stream *in) {
    if (in_held(in) > 0) return true;
    in->pos = in->end = 0;
    iovec iov{in->buf, VNC_IN_BUFFER_SIZE};
    ssize_t r = receive_into(in, &iov, 1, MSG_DONTWAIT);
    if (r <= 0) return false;
    in->end = static_cast<uint32_t>(r);
    return true;
}

bool in_peer_gone(vnc_in_stream *in) {
    if (in->fd < 0 || in_held(in) > 0) return false;
    char b;
    ssize_t r = recv(in->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0) return true;
    return r < 0 && (errno == ECONNRESET || errno == EPIPE);
}
