// Process-wide record of the key and pointer events that the test server received: a fixed ring
// of the newest events, exported as one line of JSON, oldest first.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "server/test_server.h"
#include "vnc_client.h"

namespace {

mock_event s_ev_ring[MOCK_EV_RING_SIZE];
int s_ev_head = 0;  // slot that the next record fills
int s_ev_used = 0;  // valid slots, ending just before s_ev_head
// The lock exists from load, so an export can never meet a lock that a reset is tearing down;
// s_ev_init only tells whether anything was recorded since load or the last reset.
std::mutex s_ev_mutex;
std::atomic<int> s_ev_init{0};

// The write position after a piece that snprintf reported as len bytes long, or -1 when the
// formatting failed or the piece did not fit together with the NUL.
int advance(int size, int pos, int len) {
    if (len < 0 || len >= size - pos) return -1;
    return pos + len;
}

}  // namespace

void mock_ev_record(const mock_event *ev) {
    std::lock_guard<std::mutex> guard(s_ev_mutex);
    s_ev_ring[s_ev_head] = *ev;
    s_ev_head = (s_ev_head + 1) % MOCK_EV_RING_SIZE;
    if (s_ev_used < MOCK_EV_RING_SIZE) ++s_ev_used;
    s_ev_init.store(1, std::memory_order_release);
}

void mock_ev_reset() {
    std::lock_guard<std::mutex> guard(s_ev_mutex);
    s_ev_init.store(0, std::memory_order_release);
    s_ev_head = 0;
    s_ev_used = 0;
}

extern "C" int32_t vnc_test_server_get_events(char *buf, int size) {
    if (buf == nullptr || size <= 0) return -1;
    if (s_ev_init.load(std::memory_order_acquire) == 0) {
        std::snprintf(buf, static_cast<size_t>(size), "[]");
        return size > 2 ? 2 : -1;
    }

    std::lock_guard<std::mutex> guard(s_ev_mutex);
    const int start = (s_ev_head - s_ev_used + MOCK_EV_RING_SIZE) % MOCK_EV_RING_SIZE;
    std::snprintf(buf, static_cast<size_t>(size), "[");
    int pos = 1;
    for (int i = 0; i < s_ev_used; ++i) {
        const mock_event &ev = s_ev_ring[(start + i) % MOCK_EV_RING_SIZE];
        const char *sep = i == 0 ? "" : ",";
        // pos stays below size, so the room is never negative; with room 0 nothing is written.
        char *at = buf + pos;
        const size_t room = static_cast<size_t>(size - pos);
        int len;
        if (ev.kind == MOCK_EV_KEY) {
            len = std::snprintf(at, room, "%s{\"t\":\"key\",\"ks\":%u,\"d\":%d}", sep,
                                static_cast<unsigned>(ev.keysym), static_cast<int>(ev.down));
        } else {
            len = std::snprintf(at, room, "%s{\"t\":\"ptr\",\"x\":%d,\"y\":%d,\"b\":%d}", sep,
                                static_cast<int>(ev.x), static_cast<int>(ev.y),
                                static_cast<int>(ev.buttons));
        }
        pos = advance(size, pos, len);
        if (pos < 0) return -1;
    }
    const int len = std::snprintf(buf + pos, static_cast<size_t>(size - pos), "]");
    pos = advance(size, pos, len);
    if (pos < 0) return -1;

    s_ev_used = 0;
    s_ev_head = 0;
    return pos;
}
