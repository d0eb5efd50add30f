// Small helpers shared by the tests: deadlines instead of blind sleeps, free loopback ports and
// the default test server.
#ifndef VNCDRIVE_TEST_UTIL_H
#define VNCDRIVE_TEST_UTIL_H

#include <chrono>
#include <functional>

namespace vt {

// Polls pred every millisecond until it holds or timeout_ms passes; returns its last value.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released): for a
// connection that nothing is to accept.
int free_loopback_port();

// A socket on a 127.0.0.1 port that the system picked, for as long as the object lives. Listening,
// it is a port in use; not listening, a port that refuses every connection and that nothing else
// can take meanwhile (a port found free and released can be, by a test running beside, or by a
// connection to it whose own port the system happens to pick the same). port() is -1 when it
// could not be set up.
class LoopbackListener {
   public:
    explicit LoopbackListener(bool listening = true);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;
    int port() const { return port_; }

   private:
    int fd_ = -1;
    int port_ = -1;
};

// Starts the library's default test server on a port that the system picks. Returns the port,
// or -1.
int start_test_server(const char *password);

// The process's resident memory in KiB (-1 when it cannot be read).
long resident_kib();

// Makes, fills and frees a 24 MiB block (false without memory). After it the allocator serves
// blocks up to that size from its heap, where freed memory mostly stays resident: the case that
// memory meant to leave the process must be tested in.
bool free_a_large_block();

}  // namespace vt

#endif
