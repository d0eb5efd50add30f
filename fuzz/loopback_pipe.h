// Loopback plumbing for the fuzz drivers: a listening socket that the client under test connects
// to, and a pump that plays a byte string into a connection while draining what comes back, so
// neither side can block the other on a full socket buffer.
#ifndef VNCDRIVE_FUZZ_LOOPBACK_PIPE_H
#define VNCDRIVE_FUZZ_LOOPBACK_PIPE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vfuzz {

using Bytes = std::vector<uint8_t>;

// Longest time a connection may stay open once all input was delivered and the write side shut.
// Every read of the code under test then meets end of stream at once, so reaching this is a hang.
constexpr int HANG_LIMIT_MS = 20000;

// A listening socket on 127.0.0.1 with a system-chosen port, made once per process.
struct Listener {
    int fd = -1;
    int port = -1;
};
const Listener &shared_listener();

// Accepts one connection within timeout_ms; -1 when none came.
int accept_one(const Listener &l, int timeout_ms);

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port);

// Exact reads and writes for a driver speaking a fixed handshake (5000 ms per wait).
bool read_exact(int fd, void *buf, size_t n);
bool write_all(int fd, const void *buf, size_t n);

// What pump() saw.
struct PumpResult {
    bool peer_closed = false;  // the other side closed (end of stream or reset)
    bool hung = false;         // it stayed open HANG_LIMIT_MS after the input was delivered
    size_t sent = 0;           // bytes of the input the other side took before it closed
    uint64_t received = 0;     // bytes the other side sent
};

// Sends out (shutting the write side once all of it went), and reads until the other side closes.
// Received bytes are appended to *keep when it is not null.
PumpResult pump(int fd, const uint8_t *out, size_t n, Bytes *keep = nullptr);

}  // namespace vfuzz

#endif
