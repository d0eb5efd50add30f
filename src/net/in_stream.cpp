#include "net/in_stream.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "net/wait.h"

namespace {

// The largest piece one receive asks for straight into a destination.
constexpr uint64_t MAX_PIECE = 1u << 30;
// Rows per receive: one iovec each, and one more for the buffer.
constexpr int MAX_ROW_IOVECS = 256;

// The wait that a read may make now: the time-out, cut short by the deadline (0 once passed).
int wait_budget(const vnc_in_stream *in, int timeout_ms) {
    if (!in->has_deadline) return timeout_ms;
    const int left = ms_until(in->deadline);
    return timeout_ms < 0 ? left : std::min(timeout_ms, left);
}

void before_wait(vnc_in_stream *in) {
    if (in->wait_hook != nullptr) in->wait_hook(in->wait_hook_arg);
}

ssize_t receive_now(vnc_in_stream *in, iovec *iov, int count, bool dont_wait) {
    // Blocking receives come only after a wait reported data, so the lock is held briefly.
    std::lock_guard<std::mutex> guard(in->recv_lock);
    const ssize_t r = in->source->receive(iov, count, dont_wait);
    if (r > 0) in->received.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
    return r;
}

// One receive into the given pieces (the buffer may be the last of them), waiting first only when
// nothing has arrived yet: a stream that keeps coming costs one system call per receive. The
// count received, or -1 on time-out, error or the end of the stream.
ssize_t receive(vnc_in_stream *in, iovec *iov, int count, int timeout_ms) {
    if (in->source == nullptr) return -1;
    for (;;) {
        ssize_t r = receive_now(in, iov, count, true);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int wait_ms = wait_budget(in, timeout_ms);
            if (wait_ms == 0) return -1;
            before_wait(in);
            short events = 0;
            const int ready = in->source->wait_readable(wait_ms, &events);
            if (ready < 0) return -1;
            if (ready == 0) {
                // A wait cut short by the deadline ends only once the deadline has passed, so that
                // the caller finds it passed; the time-out's own end fails the read.
                if (wait_ms != timeout_ms) continue;
                return -1;
            }
            r = receive_now(in, iov, count, false);
        }
        return r > 0 ? r : -1;
    }
}

// Moves up to n held bytes to dst; returns how many.
size_t take_held(vnc_in_stream *in, uint8_t *dst, size_t n) {
    const size_t k = std::min(in_held(in), n);
    if (k > 0) std::memcpy(dst, in->data + in->pos, k);
    in->pos += static_cast<uint32_t>(k);
    return k;
}

// Nothing is held: later receives beyond a read land in the stream's own buffer.
void empty_buffer(vnc_in_stream *in) {
    in->data = in->buffer;
    in->pos = in->end = 0;
}

}  // namespace

void in_attach(vnc_in_stream *in, byte_source *source) {
    std::lock_guard<std::mutex> guard(in->recv_lock);
    in->source = source;
    empty_buffer(in);
    in->has_deadline = false;
    in->received.store(0, std::memory_order_relaxed);
}

void in_set_source(vnc_in_stream *in, byte_source *source) {
    std::lock_guard<std::mutex> guard(in->recv_lock);
    in->source = source;
}

void in_attach_memory(vnc_in_stream *in, const uint8_t *data, size_t n) {
    std::lock_guard<std::mutex> guard(in->recv_lock);
    in->source = nullptr;
    in->data = data;
    in->pos = 0;
    in->end = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
    in->has_deadline = false;
    in->received.store(in->end, std::memory_order_relaxed);
}

void in_set_wait_hook(vnc_in_stream *in, void (*hook)(void *), void *arg) {
    in->wait_hook = hook;
    in->wait_hook_arg = arg;
}

void in_set_deadline(vnc_in_stream *in, std::chrono::steady_clock::time_point deadline) {
    in->deadline = deadline;
    in->has_deadline = true;
}

void in_clear_deadline(vnc_in_stream *in) {
    in->has_deadline = false;
}

uint64_t in_arrived_by_now(vnc_in_stream *in) {
    std::lock_guard<std::mutex> guard(in->recv_lock);
    const uint64_t waiting = in->source != nullptr ? in->source->waiting() : 0;
    return in->received.load(std::memory_order_relaxed) + waiting;
}

int in_read_more(vnc_in_stream *in, void *dst, uint64_t n, int timeout_ms) {
    auto *out = static_cast<uint8_t *>(dst);
    const size_t held = take_held(in, out, in_held(in));
    out += held;
    n -= held;
    empty_buffer(in);
    while (n > 0) {
        // The rest goes straight into dst; what the source has beyond it fills the buffer.
        const bool last = n <= MAX_PIECE;
        iovec iov[2] = {{out, last ? n : MAX_PIECE}, {in->buffer, VNC_IN_BUFFER_SIZE}};
        const ssize_t r = receive(in, iov, last ? 2 : 1, timeout_ms);
        if (r < 0) return -1;
        const auto got = static_cast<uint64_t>(r);
        if (got > n) {
            in->end = static_cast<uint32_t>(got - n);
            return 0;
        }
        out += got;
        n -= got;
    }
    return 0;
}

int in_read_rows(vnc_in_stream *in, uint8_t *dst, size_t row_bytes, size_t pitch, uint32_t rows) {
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
    empty_buffer(in);
    while (row < rows) {
        iovec iov[MAX_ROW_IOVECS + 1];
        int count = 0;
        for (uint32_t r = row; r < rows && count < MAX_ROW_IOVECS; ++r, ++count) {
            const size_t skip = r == row ? off : 0;
            iov[count] = {dst + r * pitch + skip, row_bytes - skip};
        }
        const bool all_rows = row + static_cast<uint32_t>(count) == rows;
        if (all_rows) iov[count++] = {in->buffer, VNC_IN_BUFFER_SIZE};
        const ssize_t r = receive(in, iov, count, in->timeout_ms);
        if (r < 0) return -1;
        auto got = static_cast<size_t>(r);
        // Walk the rows that were filled; anything past the last row is in the buffer.
        while (got > 0 && row < rows) {
            const size_t k = std::min(row_bytes - off, got);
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

int in_discard(vnc_in_stream *in, uint64_t n, uint8_t *scratch, size_t piece) {
    while (n > 0) {
        const uint64_t chunk = std::min<uint64_t>(n, piece);
        if (in_read(in, scratch, chunk) != 0) return -1;
        n -= chunk;
    }
    return 0;
}

int in_poll(vnc_in_stream *in, int timeout_ms, short *revents) {
    if (in_held(in) > 0) {
        *revents = POLLIN;
        return 1;
    }
    if (in->source == nullptr) {
        *revents = POLLHUP;
        return 1;
    }
    *revents = 0;
    before_wait(in);
    return in->source->wait_readable(wait_budget(in, timeout_ms), revents);
}

bool in_peer_gone(vnc_in_stream *in) {
    if (in_held(in) > 0) return false;
    return in->source == nullptr || in->source->peer_gone();
}
