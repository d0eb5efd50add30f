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
        int wait_ms = timeout_ms < 0 ? -1 : 0;
        if (timeout_ms > 0) {
            // Truncated, not rounded up: a poll that ends short is resumed for the rest.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int r = poll(&p, 1, wait_ms);
        if (r >= 0 || errno != EINTR) {
            if (revents != nullptr) *revents = p.revents;
            return r;
        }
    }
}
