/*
 * Reads exact byte counts from the attached socket and assembles big-endian integers from them.
 * Each consuming call goes through in_read, so in_attach must come first; in_poll and in_peer_gone
 * take nothing from the stream.
 */
#include "input_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "vnc_client.h"

void in_attach(vnc_in_stream *in, int fd) {
    in->fd = fd;
}

int in_read(vnc_in_stream *in, void *dst, uint64_t n, int timeout_ms) {
    return vnc_sock_read_exact(in->fd, dst, n, timeout_ms);
}

int in_u8(vnc_in_stream *in, uint8_t *out, int timeout_ms) {
    return in_read(in, out, 1, timeout_ms);
}

int in_u16(vnc_in_stream *in, uint16_t *out, int timeout_ms) {
    uint8_t b[2];
    // A failed read leaves *out unchanged.
    if (in_read(in, b, 2, timeout_ms) != 0) return -1;
    *out = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return 0;
}

int in_u32(vnc_in_stream *in, uint32_t *out, int timeout_ms) {
    uint8_t b[4];
    if (in_read(in, b, 4, timeout_ms) != 0) return -1;
    *out = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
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
    pollfd p{in->fd, POLLIN, 0};
    int r;
    // A signal restarts the wait with the full time-out, so the total may exceed timeout_ms.
    do {
        r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    *revents = p.revents;
    return r;
}

bool in_peer_gone(vnc_in_stream *in) {
    if (in->fd < 0) return false;
    char b;
    // The peeked byte stays for the next read. 0 means an orderly close; having no data yet gives
    // EAGAIN, which counts as still connected.
    ssize_t r = recv(in->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0) return true;
    return r < 0 && (errno == ECONNRESET || errno == EPIPE);
}
