// The stream's source over a connected socket.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/in_stream.h"
#include "net/wait.h"

ssize_t socket_source::receive(iovec *iov, int count, bool dont_wait) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t r;
    do {
        r = recvmsg(fd(), &m, dont_wait ? MSG_DONTWAIT : 0);
    } while (r < 0 && errno == EINTR);
    // A close and an error both return -1; errno 0 is what tells the caller that it was a close.
    if (r == 0) {  // an orderly close
        errno = 0;
        return -1;
    }
    return r;
}

int socket_source::wait_readable(int timeout_ms, short *revents) {
    return poll_one(fd(), POLLIN, timeout_ms, revents);
}

uint64_t socket_source::waiting() {
    const int s = fd();
    int n = 0;
    // Without a socket, or when the query fails, the count is 0 rather than an error.
    if (s < 0 || ioctl(s, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<uint64_t>(n);
}

bool socket_source::peer_gone() {
    const int s = fd();
    if (s < 0) return false;
    char b;
    // The peek leaves the byte for the next receive. While unread bytes stand before the peer's
    // close the result is 1, so the peer counts as gone once they are read.
    const ssize_t r = recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0) return true;
    return r < 0 && (errno == ECONNRESET || errno == EPIPE);
}
