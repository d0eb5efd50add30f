// The one reader under the receive worker and every decoder. All reads of the server's stream go
// through these functions, so the transport (buffering, a different socket) changes in one place.
//
// The stream holds what the socket had ready in a buffer, so the many small fields of a message
// cost a copy instead of a system call each. A read larger than what is held takes the held part
// and receives the rest straight into its destination; only bytes beyond it land in the buffer.
#ifndef VNCDRIVE_INPUT_STREAM_H
#define VNCDRIVE_INPUT_STREAM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

constexpr size_t VNC_IN_BUFFER_SIZE = 65536;

struct vnc_in_stream {
    int fd = -1;
    // Bytes received from fd since in_attach, changed with each receive under recv_lock: another
    // thread can then tell which of the peer's bytes had arrived at a given moment
    // (in_arrived_by_now).
    std::atomic<uint64_t> received{0};
    std::mutex recv_lock;
    uint32_t pos = 0;  // first unread byte in buf
    uint32_t end = 0;  // one past the last received byte in buf
    uint8_t buf[VNC_IN_BUFFER_SIZE];
};

#define VNC_IN_API __attribute__((visibility("hidden")))

// Starts reading fd with an empty buffer.
VNC_IN_API void in_attach(vnc_in_stream *in, int fd);
// The part of in_read that waits for the socket (what is held does not cover n).
VNC_IN_API int in_read_more(vnc_in_stream *in, void *dst, uint64_t n, int timeout_ms);

inline size_t in_held(const vnc_in_stream *in) {
    return in->end - in->pos;
}

// Exactly n bytes into dst; timeout_ms bounds each wait for data (negative: no bound). 0 or -1;
// after -1 the bytes received so far are lost to the stream.
inline int in_read(vnc_in_stream *in, void *dst, uint64_t n, int timeout_ms) {
    if (n <= in_held(in)) {
        std::memcpy(dst, in->buf + in->pos, n);
        in->pos += static_cast<uint32_t>(n);
        return 0;
    }
    return in_read_more(in, dst, n, timeout_ms);
}

// The next n bytes as a pointer into the buffer, consumed, when at least n are held; else null
// and nothing is consumed. Lets a decoder walk many small fields without a call for each.
inline const uint8_t *in_take_held(vnc_in_stream *in, size_t n) {
    if (n > in_held(in)) return nullptr;
    const uint8_t *p = in->buf + in->pos;
    in->pos += static_cast<uint32_t>(n);
    return p;
}

inline int in_u8(vnc_in_stream *in, uint8_t *out, int timeout_ms) {
    return in_read(in, out, 1, timeout_ms);
}

inline int in_u16(vnc_in_stream *in, uint16_t *out, int timeout_ms) {
    uint8_t b[2];
    if (in_read(in, b, 2, timeout_ms) != 0) return -1;
    *out = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return 0;
}

inline int in_u32(vnc_in_stream *in, uint32_t *out, int timeout_ms) {
    uint8_t b[4];
    if (in_read(in, b, 4, timeout_ms) != 0) return -1;
    *out = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
    return 0;
}

// Exactly rows rows of row_bytes each into dst, dst + pitch, dst + 2 * pitch, ...: the bytes go
// from the socket straight into the rows, several rows per system call. 0 or -1 as in_read.
VNC_IN_API int in_read_rows(vnc_in_stream *in, uint8_t *dst, size_t row_bytes, size_t pitch,
                            uint32_t rows, int timeout_ms);
// Reads and drops n bytes in pieces of at most piece bytes through scratch; stops at the first
// failed read. 0 when all n were consumed, else -1.
VNC_IN_API int in_discard(vnc_in_stream *in, uint64_t n, uint8_t *scratch, size_t piece,
                          int timeout_ms);
// Waits up to timeout_ms for the stream to become readable: the poll result (negative on error,
// 0 on time-out) with its events in *revents. Bytes already held count as readable.
VNC_IN_API int in_poll(vnc_in_stream *in, int timeout_ms, short *revents);
// Receives what the socket has ready, without waiting, when nothing is held. True when bytes are
// held afterwards; an error or the end of the stream is left for the next read to meet.
VNC_IN_API bool in_fill_ready(vnc_in_stream *in);
// The stream offset of the next byte to read (what the reader has consumed so far).
inline uint64_t in_offset(const vnc_in_stream *in) {
    return in->received.load(std::memory_order_relaxed) - in_held(in);
}
// From any thread: how many of the peer's bytes have arrived, received or waiting in the socket.
VNC_IN_API uint64_t in_arrived_by_now(vnc_in_stream *in);
// A non-blocking one-byte peek at the socket: true when the peer has closed or reset it. Bytes
// still held were waiting in the socket before they were read, so they count as a byte waiting.
VNC_IN_API bool in_peer_gone(vnc_in_stream *in);

#endif
