// ExtendedDesktopSize: the screen layout the server reports, and SetDesktopSize requests with
// their answers.
#include "client/desktop_layout.h"

#include <algorithm>
#include <chrono>

#include "client/client.h"
#include "rfb/protocol.h"

namespace {

// Parses the screen list of a rectangle, keeps the latest layout that applies, and lets a caller
// block until the server answers its resize. read_layout fills a layout_update without touching
// shared state; layout_record stores it under the layout's lock and counts the answers, which the
// waiting vnc_request_desktop_size compares with its ticket. layout_reset starts a new generation,
// which makes a request still waiting from before it give up.
constexpr const char *RESIZE_REFUSED = "Server has not accepted desktop resizing";

// A screen may touch the right and bottom edges. The fields read here were 16 bits on the wire, so
// a sum is at most 131070 and cannot overflow an int.
bool screen_inside(const vnc_screen &s, uint16_t width, uint16_t height) {
    return s.x + s.width <= width && s.y + s.height <= height;
}

// Filled by position, so the order here must match the order of vnc_screen's fields.
vnc_screen screen_at(const uint8_t *p) {
    return {rfb::be32(p),     rfb::be16(p + 4),  rfb::be16(p + 6),
            rfb::be16(p + 8), rfb::be16(p + 10), rfb::be32(p + 12)};
}

void put_screen(uint8_t *p, const vnc_screen &s) {
    rfb::put32(p, s.id);
    rfb::put16(p + 4, static_cast<uint16_t>(s.x));
    rfb::put16(p + 6, static_cast<uint16_t>(s.y));
    rfb::put16(p + 8, static_cast<uint16_t>(s.width));
    rfb::put16(p + 10, static_cast<uint16_t>(s.height));
    rfb::put32(p + 12, s.flags);
}

}  // namespace

layout_read read_layout(vnc_in_stream *in, uint16_t reason, uint16_t status, uint16_t width,
                        uint16_t height, layout_update &out) {
    out.reason = reason;
    out.status = status;
    out.width = width;
    out.height = height;
    uint8_t head[rfb::LAYOUT_HEADER_SIZE];
    if (in_read(in, head, sizeof head) != 0) return layout_read::lost;
    out.count = head[0];
    uint8_t screens[VNC_MAX_SCREENS * rfb::SCREEN_SIZE];
    // The count is one byte, so the buffer fits whatever the server sends. The whole list is read
    // before it is judged, which leaves the stream just after it even when the answer is a
    // refusal.
    if (in_read(in, screens, static_cast<uint64_t>(out.count) * rfb::SCREEN_SIZE) != 0)
        return layout_read::lost;
    for (int i = 0; i < out.count; ++i) out.screens[i] = screen_at(screens + i * rfb::SCREEN_SIZE);
    // A refusal is still ok to the caller: layout_record needs its status for the waiting request.
    if (!layout_applies(out)) return layout_read::ok;
    if (out.count == 0) return layout_read::invalid;
    for (int i = 0; i < out.count; ++i)
        if (!screen_inside(out.screens[i], width, height)) return layout_read::invalid;
    return layout_read::ok;
}

void layout_reset(desktop_layout &l) {
    std::lock_guard<std::mutex> guard(l.lock);
    l.count = 0;
    l.requests = l.answers = 0;
    l.last_status = 0;
    // The counters restart at zero, so an old ticket means nothing against the new ones; the
    // changed generation is what tells a waiter so.
    ++l.generation;
    l.answered.notify_all();
}

void layout_record(desktop_layout &l, const layout_update &u) {
    std::lock_guard<std::mutex> guard(l.lock);
    if (layout_applies(u)) {
        l.count = u.count;
        std::copy(u.screens, u.screens + u.count, l.screens);
    }
    // A refusal leaves the stored layout alone but still counts as an answer.
    if (u.reason == LAYOUT_REASON_CLIENT) {
        ++l.answers;
        l.last_status = u.status;
        l.answered.notify_all();
    }
}

size_t make_resize_request(const vnc_screen *screens, int count, uint16_t width, uint16_t height,
                           uint8_t *msg) {
    vnc_screen fitted[VNC_MAX_SCREENS];
    int n = 0;
    // A lone screen grows or shrinks with the desktop; several keep their places and are only cut.
    if (count == 1) {
        fitted[n++] = {screens[0].id, 0, 0, width, height, screens[0].flags};
    } else {
        for (int i = 0; i < count; ++i) {
            vnc_screen s = screens[i];
            // For a screen at x 1920, 1920 wide, a new width of 2560 leaves 640. A new width of
            // 1600 leaves 1600 - 1600 = 0, and the screen is dropped.
            s.width = std::min<int32_t>(s.width, width - std::min<int32_t>(s.x, width));
            s.height = std::min<int32_t>(s.height, height - std::min<int32_t>(s.y, height));
            if (s.width > 0 && s.height > 0) fitted[n++] = s;
        }
        // No layout yet, or every screen fell outside: one screen covers the whole desktop.
        if (n == 0)
            fitted[n++] = {count > 0 ? screens[0].id : 0,   0, 0, width, height,
                           count > 0 ? screens[0].flags : 0};
    }
    msg[0] = rfb::SET_DESKTOP_SIZE;
    msg[1] = 0;
    rfb::put16(msg + 2, width);
    rfb::put16(msg + 4, height);
    msg[6] = static_cast<uint8_t>(n);
    msg[7] = 0;
    for (int i = 0; i < n; ++i)
        put_screen(msg + rfb::SET_DESKTOP_SIZE_HEADER_SIZE + i * rfb::SCREEN_SIZE, fitted[i]);
    return rfb::SET_DESKTOP_SIZE_HEADER_SIZE + static_cast<size_t>(n) * rfb::SCREEN_SIZE;
}

extern "C" {

int32_t vnc_get_screen_layout(vnc_client *client, vnc_screen *screens, int capacity) {
    if (client == nullptr || capacity < 0 || (screens == nullptr && capacity > 0)) {
        set_error(client, "Invalid screen layout arguments");
        return -1;
    }
    std::lock_guard<std::mutex> guard(client->layout.lock);
    const int n = std::min(capacity, static_cast<int>(client->layout.count));
    std::copy(client->layout.screens, client->layout.screens + n, screens);
    // The full count, even when fewer were copied, so a call with capacity 0 tells how much room
    // is needed.
    return client->layout.count;
}

int32_t vnc_request_desktop_size(vnc_client *client, int width, int height, int timeout_ms) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    if (width < 1 || width > 0xFFFF || height < 1 || height > 0xFFFF || timeout_ms < 0) {
        set_error(client, "Invalid desktop size");
        return -1;
    }
    // One deadline covers both the wait for an earlier request and the wait for the answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    desktop_layout &l = client->layout;
    std::unique_lock<std::timed_mutex> one_request(l.request_lock, std::defer_lock);
    if (!one_request.try_lock_until(deadline)) {
        set_error(client, "Timed out waiting for the server's answer to the resize");
        return -1;
    }
    if (!client_connected(client)) {
        set_error(client, "Not connected");
        return -1;
    }
    // The server may take the message only once it has reported a layout.
    if ((client->conn.server_features.load() & VNC_FEATURE_DESKTOP_RESIZE) == 0) {
        set_error(client, RESIZE_REFUSED);
        return -1;
    }
    uint8_t msg[rfb::SET_DESKTOP_SIZE_HEADER_SIZE + VNC_MAX_SCREENS * rfb::SCREEN_SIZE];
    uint64_t ticket, generation;
    size_t n;
    {
        // The layout's lock is a leaf: it is let go before the message is sent.
        std::lock_guard<std::mutex> guard(l.lock);
        // Numbered before sending, so a quick answer finds the request already counted.
        ticket = ++l.requests;
        generation = l.generation;
        n = make_resize_request(l.screens, l.count, static_cast<uint16_t>(width),
                                static_cast<uint16_t>(height), msg);
    }
    if (client_write(client, msg, n) != 0) {
        if (client_error_empty(client)) set_error(client, "Not connected");
        return -1;
    }
    std::unique_lock<std::mutex> guard(l.lock);
    for (;;) {
        // Checked before the answers, as after a reset they belong to another connection.
        if (l.generation != generation || !client_connected(client)) {
            guard.unlock();
            if (client_error_empty(client)) set_error(client, "Connection ended while waiting");
            return -1;
        }
        // If request 1 timed out, its late answer makes answers 1, and ticket 2 keeps waiting for
        // the next.
        if (l.answers >= ticket) break;
        // Bounded waits: an ending connection does not signal the condition.
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            guard.unlock();
            set_error(client, "Timed out waiting for the server's answer to the resize");
            return -1;
        }
        l.answered.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(20)));
    }
    // No request goes out while this one waits, and answers keep the requests' order: the last
    // answer is this request's.
    return l.last_status;
}

}  // extern "C"
