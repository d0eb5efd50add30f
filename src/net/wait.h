// Bounded waits on descriptors: a signal resumes a wait with the time that is left, so no wait
// ends early or runs past its bound.
#ifndef VNCDRIVE_NET_WAIT_H
#define VNCDRIVE_NET_WAIT_H

#include <chrono>

#define VNC_NET_API __attribute__((visibility("hidden")))

// Whole milliseconds until deadline, rounded up and capped at INT32_MAX: 0 only once it passed.
VNC_NET_API int ms_until(std::chrono::steady_clock::time_point deadline);
// poll() on one descriptor for up to timeout_ms (negative: no bound): its result, with the events
// that came in *revents (when not null).
VNC_NET_API int poll_one(int fd, short events, int timeout_ms, short *revents = nullptr);

#endif
