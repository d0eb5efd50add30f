/*
 * Sends a list of parts as one message on a socket without blocking inside the send itself. Each
 * pass offers all that is left, then waits for room in a separate poll when the kernel takes
 * nothing. A local copy of the part list records the progress, so the caller's list is not
 * changed.
 */
#include "net/message_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "net/wait.h"

namespace {

constexpr int MAX_PARTS = 8;

}  // namespace

bool write_whole(int fd, const iovec *parts, int count, int stall_ms,
                 std::chrono::steady_clock::time_point deadline) {
    if (count > MAX_PARTS) {
        errno = EINVAL;
        return false;
    }
    iovec left[MAX_PARTS];
    int n = 0;
    // Empty parts are dropped here, so a message without bytes skips the loop and succeeds.
    for (int i = 0; i < count; ++i)
        if (parts[i].iov_len > 0) left[n++] = parts[i];
    int first = 0;
    while (first < n) {
        msghdr m{};
        m.msg_iov = left + first;
        m.msg_iovlen = static_cast<size_t>(n - first);
        const ssize_t r = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            // A send can end inside a part: with parts of 4 and 10 bytes and 6 sent, the first is
            // passed over and the second goes on from its byte 2 with 8 left.
            auto sent = static_cast<size_t>(r);
            while (first < n && sent >= left[first].iov_len) sent -= left[first++].iov_len;
            if (first < n) {
                left[first].iov_base = static_cast<uint8_t *>(left[first].iov_base) + sent;
                left[first].iov_len -= sent;
            }
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        const int budget = std::min(ms_until(deadline), stall_ms);
        const int ready = budget <= 0 ? 0 : poll_one(fd, POLLOUT, budget);
        if (ready < 0) return false;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
    }
    return true;
}
