// The receive worker: the server's messages, the FramebufferUpdate framing, and the endings. The
// framing is the one place that knows of the screen's lock and of how a connection ends; the
// decoders only read their payloads and draw.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "client/client.h"
#include "client/framing.h"

namespace {

// An idle worker's one wait between messages. Every stop wakes it sooner: a disconnect ends the
// wait at its own deadline (shutting the socket down), a failed send shuts the socket down, and a
// server's close is seen at once. The bound is only a backstop, and each wake-up of an idle
// connection costs CPU: at 200 ms plus a 50 ms check, 500 idle clients woke 4,000 times a second.
constexpr int IDLE_WAIT_MS = 1000;
// While rectangles wait to be drawn, the idle worker looks this often whether one failed.
constexpr int DRAWING_CHECK_MS = 2;
constexpr int COLOUR_TIMEOUT_MS = 2000;
constexpr uint32_t MAX_OWED_REQUESTS = 16;

}  // namespace

next_step finish_ending(vnc_client *c) {
    // What was read whole is drawn before the connection is seen to end.
    c->drawing.settle();
    c->conn.read_ahead.stop();
    c->conn.status = VNC_STATUS_ERROR;
    c->conn.running = 0;
    client_close_gracefully(c, c->settings.disconnect_wait_ms);
    return next_step::ended;
}

// Once running is clear another thread is ending the connection (a disconnect, or a send that
// timed out) and closes it: the worker only says where the ending cut a message short.
next_step end_connection(vnc_client *c, const char *text) {
    if (!c->conn.send_timed_out) set_error(c, text);
    if (!c->conn.running) return next_step::stop;
    return finish_ending(c);
}

namespace {

constexpr const char *DECODE_FAILED = "Failed to decode rect";

// A decoder (or the bounds test) failed; the screen's lock is not held.
next_step rect_failure(vnc_client *c, const char *own_text) {
    if (c->conn.send_timed_out) {
        // That ending's own text stays.
    } else if (in_peer_gone(&c->conn.in)) {
        set_error(c, LOST);
    } else {
        set_error(c, own_text != nullptr ? own_text : DECODE_FAILED);
    }
    if (!c->conn.running) return next_step::stop;
    return finish_ending(c);
}

// Waits until every rectangle handed to the drawing thread is drawn; false, with the connection
// ended, when one failed to draw (its data were all read, so the text is the decoder's own even
// when the peer has gone since).
bool settle_drawing(vnc_client *c, next_step *step) {
    if (c->drawing.settle()) return true;
    *step = end_connection(c, DECODE_FAILED);
    return false;
}

bool rect_inside(const client_screen &s, const rect_area &r) {
    return s.framebuffer != nullptr && r.x + r.w <= s.width && r.y + r.h <= s.height;
}

// A rectangle read here and drawn by the drawing thread. Only the worker changes the screen's
// size, so it reads that without the lock.
next_step take_apart(vnc_client *c, rect_decoder *decoder, const rect_area &r) {
    next_step step;
    if (!rect_inside(c->screen, r)) {
        if (!settle_drawing(c, &step)) return step;
        return rect_failure(c, nullptr);
    }
    decode_context ctx;
    ctx.keep_going = &c->conn.running;
    held_rect held;
    if (decoder->take(&c->conn.in, r, ctx, c->drawing, &held) != 0) {
        // A rectangle before this one that failed to draw failed first.
        if (!settle_drawing(c, &step)) return step;
        return rect_failure(c, ctx.error);
    }
    if (!c->drawing.submit(decoder, r, held)) return end_connection(c, DECODE_FAILED);
    // With the drawing on a thread of its own, the receiving goes on one too (it ends by itself
    // whenever the server pauses, and starts again here).
    c->conn.read_ahead.start();
    return next_step::go_on;
}

next_step apply_rect(vnc_client *c, const rect_area &r, int32_t encoding) {
    const bool pseudo = is_pseudo_rect(encoding);
    if (!pseudo) clear_client_error(c);
    rect_decoder *decoder = c->decoders.find(encoding);
    // Tight is decoded for a connection that announced it; to any other it stays unknown.
    if (encoding == rfb::ENCODING_TIGHT && (c->conn.features_announced & VNC_FEATURE_TIGHT) == 0)
        decoder = nullptr;
    if (decoder != nullptr && decoder->draws_apart() && c->drawing.in_use())
        return take_apart(c, decoder, r);
    // Everything else changes the screen after what came before it is drawn.
    next_step step;
    if (!settle_drawing(c, &step)) return step;
    screen_let_callers_in(c->screen);
    if (pseudo) return apply_pseudo_rect(c, r, encoding);
    if (decoder == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "Unsupported encoding %d from server", encoding);
        set_error(c, text);
        return finish_ending(c);
    }
    std::unique_lock<std::mutex> lock(c->screen.lock);
    // One bounds test for every encoding: no decoder ever writes outside the framebuffer.
    if (!rect_inside(c->screen, r)) {
        lock.unlock();
        return rect_failure(c, nullptr);
    }
    decode_context ctx;
    ctx.keep_going = &c->conn.running;
    if (decoder->decode(&c->conn.in, c->screen.target(), r, ctx) != 0) {
        lock.unlock();
        return rect_failure(c, ctx.error);
    }
    screen_mark_dirty(c->screen, r.x, r.y, r.w, r.h);
    c->screen.rects_applied.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    // A Tight rectangle shows the server speaks it.
    if (encoding == rfb::ENCODING_TIGHT &&
        (c->conn.server_features.load(std::memory_order_relaxed) & VNC_FEATURE_TIGHT) == 0)
        c->conn.server_features.fetch_or(VNC_FEATURE_TIGHT);
    return next_step::go_on;
}

next_step handle_update(vnc_client *c) {
    uint8_t head[rfb::UPDATE_HEADER_SIZE - 1];
    if (in_read(&c->conn.in, head, sizeof head) != 0) return end_connection(c, LOST);
    const uint16_t count = rfb::be16(head + 1);
    for (uint32_t i = 0; i < count; ++i) {
        if (!c->conn.running) return next_step::stop;
        uint8_t rect[rfb::RECT_HEADER_SIZE];
        if (in_read(&c->conn.in, rect, sizeof rect) != 0) return end_connection(c, LOST);
        const rect_area area{rfb::be16(rect), rfb::be16(rect + 2), rfb::be16(rect + 4),
                             rfb::be16(rect + 6)};
        const next_step step = apply_rect(c, area, static_cast<int32_t>(rfb::be32(rect + 8)));
        if (step != next_step::go_on) return step;
    }
    if (!c->drawing.update_end(c->conn.message_start + 1)) return end_connection(c, DECODE_FAILED);
    return next_step::go_on;
}

next_step handle_colour_map(vnc_client *c) {
    uint8_t head[rfb::COLOUR_MAP_HEADER_SIZE - 1];
    if (in_read(&c->conn.in, head, sizeof head) != 0) return end_connection(c, LOST);
    const uint16_t colours = rfb::be16(head + 3);
    for (uint32_t i = 0; i < colours; ++i) {
        uint8_t rgb[6];
        if (in_read_within(&c->conn.in, rgb, 6, COLOUR_TIMEOUT_MS) != 0)
            return end_connection(c, LOST);
    }
    return next_step::go_on;
}

next_step dispatch(vnc_client *c, uint8_t type) {
    // Every other message comes after the updates before it are drawn.
    next_step step;
    if (type != rfb::FRAMEBUFFER_UPDATE && !settle_drawing(c, &step)) return step;
    switch (type) {
        case rfb::FRAMEBUFFER_UPDATE:
            c->clip.settled = true;  // any caps of the server's came before
            return handle_update(c);
        case rfb::SET_COLOUR_MAP_ENTRIES:
            return handle_colour_map(c);
        case rfb::SERVER_CUT_TEXT:
            return handle_cut_text(c);
        default:  // Bell and unknown types are one byte each
            return next_step::go_on;
    }
}

// While the worker waits for the server, updates the drawing thread finishes are answered by it.
void set_idle(vnc_client *c, bool idle) {
    c->conn.worker_idle.store(idle);
    if (idle) send_owed_update_requests(c);
}

// Waits for the next message's type byte. False when the loop must end (a stop was asked for,
// or the connection was found lost and ended).
bool next_message_type(vnc_client *c, uint8_t *type) {
    vnc_in_stream *in = &c->conn.in;
    for (;;) {
        *type = 0;
        // What has arrived is read without a wait; otherwise one wait until something does.
        if (in_read_within(in, type, 1, 0) == 0) break;
        if (!c->conn.running) return false;
        // A rectangle that failed to draw ends the connection as soon as the worker is free.
        // (Whether drawing is left is asked first: once nothing is, a failure has been seen.)
        const bool drawing = c->drawing.busy();
        if (c->drawing.failed()) {
            end_connection(c, DECODE_FAILED);
            return false;
        }
        // Updates sent back to back were applied first; the requests for them go out before the
        // worker waits, so a server that waits for one is never kept waiting.
        set_idle(c, true);
        short events = 0;
        const int r = in_poll(in, drawing ? DRAWING_CHECK_MS : IDLE_WAIT_MS, &events);
        if (r < 0) {
            end_connection(c, LOST);
            return false;
        }
        if (r == 0) {
            if (!c->conn.running) return false;
            if (!drawing) {
                c->drawing.trim();
                c->conn.read_ahead.trim();
            }
            continue;
        }
        if ((events & (POLLIN | POLLHUP)) == 0 || in_read(in, type, 1) != 0) {
            end_connection(c, LOST);
            return false;
        }
        break;
    }
    c->conn.worker_idle.store(false);
    return true;
}

void put_update_request(uint8_t *msg, const vnc_client *c, bool incremental) {
    rfb::make_update_request(msg, incremental, 0, 0, static_cast<uint16_t>(c->screen.width),
                             static_cast<uint16_t>(c->screen.height));
}

}  // namespace

int sync_with_server(vnc_client *c, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t msg[rfb::UPDATE_REQUEST_SIZE];
    // The size is read under the screen's lock, never under send_lock (a caller holding the
    // framebuffer may be sending), and by try_lock, so that a caller who holds it meets the
    // time-out, not a hang.
    while (!c->screen.lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return 1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    put_update_request(msg, c, false);
    c->screen.lock.unlock();
    // The answer is an update that starts in bytes which had not arrived when the request went
    // out: the server wrote everything before those without having read the request. Only bytes
    // still on their way (in the server's queue or the network) then can be mistaken. The count
    // is taken before the send, never after: a server on loopback can answer before the sending
    // thread is back, and an answer counted as arrived before would never be taken.
    uint64_t arrived;
    {
        std::unique_lock<std::mutex> guard(c->conn.send_lock, std::defer_lock);
        while (!guard.try_lock()) {  // behind a blocked sender, the time-out still holds
            if (std::chrono::steady_clock::now() >= deadline) return 1;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        arrived = in_arrived_by_now(&c->conn.in);
        if (client_write_locked(c, msg, sizeof msg) != 0) return -1;
    }
    for (;;) {
        if (c->conn.last_update_end_of_start.load() > arrived) return 0;
        if (c->conn.status.load() != VNC_STATUS_CONNECTED) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return 1;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

void send_framebuffer_update_request(vnc_client *c, bool incremental) {
    uint8_t msg[rfb::UPDATE_REQUEST_SIZE];
    put_update_request(msg, c, incremental);
    client_write(c, msg, sizeof msg);
}

void send_owed_update_requests(vnc_client *c) {
    uint8_t msgs[MAX_OWED_REQUESTS * rfb::UPDATE_REQUEST_SIZE];
    // Taken whole, so that the worker and the drawing thread never send the same ones twice.
    for (uint32_t owed = c->conn.owed_requests.exchange(0); owed > 0;) {
        const uint32_t n = std::min(owed, MAX_OWED_REQUESTS);
        for (uint32_t i = 0; i < n; ++i)
            put_update_request(msgs + i * rfb::UPDATE_REQUEST_SIZE, c, true);
        owed -= n;
        client_write(c, msgs, n * rfb::UPDATE_REQUEST_SIZE);
    }
}

void publish_update_end(vnc_client *c, uint64_t end_of_start) {
    c->conn.last_update_end_of_start.store(end_of_start);
    c->conn.updates_done.fetch_add(1);
    if (!c->conn.running) return;
    // A server that never pauses still hears from the client every few updates; one the worker
    // waits for hears at once. (The count first, the worker's state second, and the reverse on
    // the worker's side: one of the two always sees the other's.)
    if (c->conn.owed_requests.fetch_add(1) + 1 >= MAX_OWED_REQUESTS || c->conn.worker_idle.load())
        send_owed_update_requests(c);
}

namespace {

// Before each wait for the server, between messages or in the middle of one, what the worker
// handed over is drawn: an update already read whole is seen however slowly the next one comes.
void draw_while_waiting(void *arg) {
    static_cast<vnc_client *>(arg)->drawing.flush();
}

}  // namespace

void *vnc_worker_proc(void *arg) {
    auto *c = static_cast<vnc_client *>(arg);
    c->drawing.begin(c);
    byte_source *const source = in_source(&c->conn.in);
    if (source != nullptr) {
        c->conn.read_ahead.set_inner(source);
        in_set_source(&c->conn.in, &c->conn.read_ahead);
    }
    in_set_wait_hook(&c->conn.in, draw_while_waiting, c);
    send_framebuffer_update_request(c, false);
    uint8_t type;
    // Out of memory anywhere in a message ends the connection as any other failure does: an
    // exception leaving this thread would end the whole process.
    try {
        while (c->conn.running && next_message_type(c, &type)) {
            c->conn.message_start = in_offset(&c->conn.in) - 1;
            if (dispatch(c, type) != next_step::go_on) break;
        }
    } catch (const std::bad_alloc &) {
        end_connection(c, "Out of memory");
    }
    in_set_wait_hook(&c->conn.in, nullptr, nullptr);
    c->drawing.stop();
    // What it received ahead of a connection that ended is never read.
    c->conn.read_ahead.release();
    if (source != nullptr) in_set_source(&c->conn.in, source);
    int32_t connected = VNC_STATUS_CONNECTED;
    c->conn.status.compare_exchange_strong(connected, VNC_STATUS_DISCONNECTED);
    return nullptr;
}
