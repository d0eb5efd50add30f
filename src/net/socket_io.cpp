// Exact-length transfer on blocking sockets (exported for the test server and programs that speak
// to one).
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/wait.h"
#include "vnc_client.h"

extern "C" {

// The timeout bounds each wait for more bytes, not the whole transfer; a negative one skips the
// poll and lets recv block. After -1, bytes already received are in buffer and gone from the
// socket.
int32_t vnc_sock_read_exact(int sock, void *buffer, uint64_t length, int timeout_ms) {
    if (length == 0) return 0;
    auto *out = static_cast<uint8_t *>(buffer);
    uint64_t got = 0;
    while (got < length) {
        if (timeout_ms >= 0 && poll_one(sock, POLLIN, timeout_ms) <= 0) return -1;
        ssize_t r;
        do {
            r = recv(sock, out + got, length - got, 0);
        } while (r < 0 && errno == EINTR);
        // An end of the stream before length bytes counts as a failure too.
        if (r <= 0) return -1;
        got += static_cast<uint64_t>(r);
    }
    return 0;
}

int32_t vnc_sock_write_exact(int sock, const void *buffer, uint64_t length) {
    if (length == 0) return 0;
    const auto *in = static_cast<const uint8_t *>(buffer);
    uint64_t sent = 0;
    while (sent < length) {
        ssize_t r;
        do {
            r = send(sock, in + sent, length - sent, MSG_NOSIGNAL);
        } while (r < 0 && errno == EINTR);
        // MSG_NOSIGNAL makes a closed connection arrive here as an error instead of a SIGPIPE that
        // could end the process.
        if (r <= 0) return -1;
        sent += static_cast<uint64_t>(r);
    }
    return 0;
}

}  // extern "C"
