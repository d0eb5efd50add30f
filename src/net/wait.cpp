#include "net/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

int ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT32_MAX));
}

int poll_one(int fd, short events, int timeout_ms, short *revents) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd p{fd, events, 0};
    for (;;) {
        // Rounded up, so that a time-out never ends before its deadline; a poll that ends short
        // (a signal, or the clock's granularity) is resumed for the rest.
        const int wait_ms = timeout_ms < 0 ? -1 : timeout_ms == 0 ? 0 : ms_until(deadline);
        const int r = poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && timeout_ms > 0 && std::chrono::steady_clock::now() < deadline) continue;
        if (revents != nullptr) *revents = p.revents;
        return r;
    }
}
