// The one reader under the receive worker and every decoder. All reads of the server's stream go
// through these functions, so the transport (buffering, a different socket) changes in one place.
#ifndef VNCDRIVE_INPUT_STREAM_H
#define VNCDRIVE_INPUT_STREAM_H

#include <cstddef>
#include <cstdint>

struct vnc_in_stream {
    int fd = -1;
};

#define VNC_IN_API __attribute__((visibility("hidden")))

VNC_IN_API void in_attach(vnc_in_stream *in, int fd);
// Exactly n bytes into dst; timeout_ms bounds each wait for data. 0 or -1.
VNC_IN_API int in_read(vnc_in_stream *in, void *dst, uint64_t n, int timeout_ms);
VNC_IN_API int in_u8(vnc_in_stream *in, uint8_t *out, int timeout_ms);
VNC_IN_API int in_u16(vnc_in_stream *in, uint16_t *out, int timeout_ms);
VNC_IN_API int in_u32(vnc_in_stream *in, uint32_t *out, int timeout_ms);
// Reads and drops n bytes in pieces of at most piece bytes through scratch; stops at the first
// failed read. 0 when all n were consumed, else -1.
VNC_IN_API int in_discard(vnc_in_stream *in, uint64_t n, uint8_t *scratch, size_t piece,
                          int timeout_ms);
// Waits up to timeout_ms for the stream to become readable: the poll result (negative on error,
// 0 on time-out) with its events in *revents. Bytes already held count as readable.
VNC_IN_API int in_poll(vnc_in_stream *in, int timeout_ms, short *revents);
// A non-blocking one-byte peek at the socket: true when the peer has closed or reset it.
VNC_IN_API bool in_peer_gone(vnc_in_stream *in);

#endif
