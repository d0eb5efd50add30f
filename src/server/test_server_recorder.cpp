// The record of the key and pointer events that a test server received: a fixed ring of the
// newest events, exported as one line of JSON, oldest first.
#include <cstdio>

#include "server/test_server.h"

namespace {

// The write position after a piece that snprintf reported as len bytes long, or -1 when the
// formatting failed or the piece did not fit together with the NUL.
int advance(int size, int pos, int len) {
    if (len < 0 || len >= size - pos) return -1;
    return pos + len;
}

}  // namespace

void test_server_recorder::record(const test_server_event &ev) {
    std::lock_guard<std::mutex> guard(lock_);
    ring_[head_] = ev;
    head_ = (head_ + 1) % CAPACITY;
    if (used_ < CAPACITY) ++used_;
}

void test_server_recorder::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    head_ = 0;
    used_ = 0;
}

int32_t test_server_recorder::take_json(char *buf, int size) {
    if (buf == nullptr || size <= 0) return -1;
    std::lock_guard<std::mutex> guard(lock_);
    const int start = (head_ - used_ + CAPACITY) % CAPACITY;
    std::snprintf(buf, static_cast<size_t>(size), "[");
    int pos = 1;
    for (int i = 0; i < used_; ++i) {
        const test_server_event &ev = ring_[(start + i) % CAPACITY];
        const char *sep = i == 0 ? "" : ",";
        // pos stays below size, so the room is never negative; with room 0 nothing is written.
        char *at = buf + pos;
        const size_t room = static_cast<size_t>(size - pos);
        int len;
        if (ev.kind == TEST_SERVER_EVENT_KEY) {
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

    used_ = 0;
    head_ = 0;
    return pos;
}
