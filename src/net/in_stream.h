// The one reader of a server's bytes: the handshake, the receive worker and every decoder read
// through these functions, from a socket or from bytes in memory.
//
// The stream holds what its source had ready in a buffer, so the many small fields of a message
// cost a copy instead of a system call each. A read larger than what is held takes the held part
// and receives the rest straight into its destination; only bytes beyond it land in the buffer.
// Over bytes in memory everything is held from the start and nothing is copied to be read; the
// end of the bytes is the end of the stream.
//
// Each wait for more bytes is bounded by the stream's time-out, and no wait reaches past its
// deadline (when it has one).
#ifndef VNCDRIVE_NET_IN_STREAM_H
#define VNCDRIVE_NET_IN_STREAM_H

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#define VNC_NET_API __attribute__((visibility("hidden")))

constexpr size_t VNC_IN_BUFFER_SIZE = 65536;
constexpr int VNC_DEFAULT_READ_TIMEOUT_MS = 5000;

// Where a stream's bytes come from once the held ones are used up.
class byte_source {
   public:
    virtual ~byte_source() = default;
    // One receive into the pieces: the count received (> 0), or -1 on error or the end of the
    // stream; with dont_wait, also -1 with errno EAGAIN when nothing is ready.
    virtual ssize_t receive(iovec *iov, int count, bool dont_wait) = 0;
    // Waits up to timeout_ms (negative: no bound) for bytes to read: poll's result, with the
    // events in *revents.
    virtual int wait_readable(int timeout_ms, short *revents) = 0;
    // Bytes that have arrived and wait to be received.
    virtual uint64_t waiting() = 0;
    // Without waiting: true when the peer has closed or reset the connection.
    virtual bool peer_gone() = 0;
};

// Bytes from a connected socket, which the caller owns.
class socket_source final : public byte_source {
   public:
    explicit socket_source(int fd = -1) : fd_(fd) {}
    // The owner may close the socket while another thread asks how much has arrived.
    void set_fd(int fd) { fd_.store(fd, std::memory_order_relaxed); }
    int fd() const { return fd_.load(std::memory_order_relaxed); }
    ssize_t receive(iovec *iov, int count, bool dont_wait) override;
    int wait_readable(int timeout_ms, short *revents) override;
    uint64_t waiting() override;
    bool peer_gone() override;

   private:
    std::atomic<int> fd_;
};

struct vnc_in_stream {
    byte_source *source = nullptr;  // null: no bytes beyond those held
    // Bytes received from the source since the stream was attached, changed with each receive
    // under recv_lock: another thread can then tell which of the peer's bytes had arrived at a
    // given moment (in_arrived_by_now).
    std::atomic<uint64_t> received{0};
    std::mutex recv_lock;
    const uint8_t *data = nullptr;  // the held bytes are data[pos, end)
    uint32_t pos = 0;
    uint32_t end = 0;
    // The bound on each wait for bytes, and the moment after which no wait goes on.
    int timeout_ms = VNC_DEFAULT_READ_TIMEOUT_MS;
    bool has_deadline = false;
    std::chrono::steady_clock::time_point deadline{};
    // Called with wait_hook_arg before each wait for the source (null: none), on the reading
    // thread: what the reader has put aside for later can be dealt with while the peer is slow.
    void (*wait_hook)(void *) = nullptr;
    void *wait_hook_arg = nullptr;
    uint8_t buffer[VNC_IN_BUFFER_SIZE];  // what the source received beyond a read
};

// Starts reading source with nothing held (source may be null).
VNC_NET_API void in_attach(vnc_in_stream *in, byte_source *source);
// The source that later reads go to, in place of the present one; what is held stays held.
VNC_NET_API void in_set_source(vnc_in_stream *in, byte_source *source);
inline byte_source *in_source(const vnc_in_stream *in) {
    return in->source;
}
// Starts reading the n bytes at data (which must outlive the reads); nothing follows them.
VNC_NET_API void in_attach_memory(vnc_in_stream *in, const uint8_t *data, size_t n);
// Every later wait for the source (by a read or by in_poll) first calls hook(arg); a null hook
// calls nothing. Kept across in_attach.
VNC_NET_API void in_set_wait_hook(vnc_in_stream *in, void (*hook)(void *), void *arg);
// Every later wait ends by deadline.
VNC_NET_API void in_set_deadline(vnc_in_stream *in, std::chrono::steady_clock::time_point deadline);
VNC_NET_API void in_clear_deadline(vnc_in_stream *in);
// The part of in_read_within that waits for the source (what is held does not cover n).
VNC_NET_API int in_read_more(vnc_in_stream *in, void *dst, uint64_t n, int timeout_ms);

inline size_t in_held(const vnc_in_stream *in) {
    return in->end - in->pos;
}

// Exactly n bytes into dst; timeout_ms bounds each wait for data (negative: no bound). 0 or -1;
// after -1 the bytes received so far are lost to the stream.
inline int in_read_within(vnc_in_stream *in, void *dst, uint64_t n, int timeout_ms) {
    if (n <= in_held(in)) {
        if (n > 0) std::memcpy(dst, in->data + in->pos, n);
        in->pos += static_cast<uint32_t>(n);
        return 0;
    }
    return in_read_more(in, dst, n, timeout_ms);
}

// Exactly n bytes into dst, each wait bounded by the stream's time-out.
inline int in_read(vnc_in_stream *in, void *dst, uint64_t n) {
    return in_read_within(in, dst, n, in->timeout_ms);
}

// The next n bytes as a pointer into the held bytes, consumed, when at least n are held; else
// null and nothing is consumed. Lets a decoder walk many small fields without a call for each.
inline const uint8_t *in_take_held(vnc_in_stream *in, size_t n) {
    if (n > in_held(in)) return nullptr;
    const uint8_t *p = in->data + in->pos;
    in->pos += static_cast<uint32_t>(n);
    return p;
}

inline int in_u8(vnc_in_stream *in, uint8_t *out) {
    return in_read(in, out, 1);
}

inline int in_u32(vnc_in_stream *in, uint32_t *out) {
    uint8_t b[4];
    if (in_read(in, b, 4) != 0) return -1;
    *out = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
    return 0;
}

// Exactly rows rows of row_bytes each into dst, dst + pitch, dst + 2 * pitch, ...: the bytes go
// from the source straight into the rows, several rows per receive. 0 or -1 as in_read.
VNC_NET_API int in_read_rows(vnc_in_stream *in, uint8_t *dst, size_t row_bytes, size_t pitch,
                             uint32_t rows);
// Reads and drops n bytes in pieces of at most piece bytes through scratch; stops at the first
// failed read. 0 when all n were consumed, else -1.
VNC_NET_API int in_discard(vnc_in_stream *in, uint64_t n, uint8_t *scratch, size_t piece);
// Waits up to timeout_ms for the stream to become readable: the poll result (negative on error,
// 0 on time-out) with its events in *revents. Bytes held count as readable, and so does the end
// of bytes in memory (the read that follows meets it).
VNC_NET_API int in_poll(vnc_in_stream *in, int timeout_ms, short *revents);
// The stream offset of the next byte to read (what the reader has consumed so far).
inline uint64_t in_offset(const vnc_in_stream *in) {
    return in->received.load(std::memory_order_relaxed) - in_held(in);
}
// From any thread: how many of the peer's bytes have arrived, received or waiting in the source.
VNC_NET_API uint64_t in_arrived_by_now(vnc_in_stream *in);
// True when the peer has closed or reset the connection, seen without waiting. Bytes still held
// were waiting before they were read, so they count as the peer still there.
VNC_NET_API bool in_peer_gone(vnc_in_stream *in);

#endif
