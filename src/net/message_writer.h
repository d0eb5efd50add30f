// The writer of whole messages: a message goes out entire or the connection is given up, and a
// peer that stops reading holds the writer only for a bounded time.
#ifndef VNCDRIVE_NET_MESSAGE_WRITER_H
#define VNCDRIVE_NET_MESSAGE_WRITER_H

#include <sys/uio.h>

#include <chrono>
#include <cstddef>

#define VNC_NET_API __attribute__((visibility("hidden")))

// Writes the parts whole to fd, unless a wait makes no progress for stall_ms or the whole takes
// past deadline: then false with errno ETIMEDOUT (other failures keep send's errno).
VNC_NET_API bool write_whole(int fd, const iovec *parts, int count, int stall_ms,
                             std::chrono::steady_clock::time_point deadline);

#endif
