// The receive worker: server messages, the FramebufferUpdate framing, Raw, and the endings.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "client/client.h"

namespace {

constexpr int FIRST_BYTE_TIMEOUT_MS = 200;
constexpr int READY_CHECK_TIMEOUT_MS = 50;
constexpr int COLOUR_TIMEOUT_MS = 2000;
constexpr uint32_t MAX_CUT_TEXT = 0xFFFFF;
constexpr uint64_t MAX_CUT_DISCARD = 8388608;
constexpr size_t CUT_DISCARD_PIECE = 65536;
constexpr size_t CUT_FALLBACK_PIECE = 8192;
constexpr int32_t ENCODING_DESKTOP_SIZE = -223;
constexpr uint32_t MAX_OWED_REQUESTS = 16;

constexpr const char *LOST = "Connection lost during framebuffer update";

// What handling one message left the worker to do.
enum class next_step { go_on, stop, ended };

struct decoder_entry {
    int32_t encoding;
    rect_decoder decode;
};

constexpr decoder_entry DECODERS[] = {
    {0, raw_decode_rect},     {1, copyrect_decode_rect}, {2, rre_decode_rect},
    {5, hextile_decode_rect}, {16, zrle_decode_rect},
};

rect_decoder find_decoder(int32_t encoding) {
    for (const auto &d : DECODERS)
        if (d.encoding == encoding) return d.decode;
    return nullptr;
}

// The common tail of every ending: nothing more is read or sent on this connection, and what was
// sent before still reaches the server.
next_step finish_ending(vnc_client *c) {
    c->status = VNC_STATUS_ERROR;
    c->running = 0;
    client_close_gracefully(c, c->disconnect_wait_ms);
    return next_step::ended;
}

// Once running is clear another thread is ending the connection (a disconnect, or a send that
// timed out) and closes it: the worker only says where the ending cut a message short.
next_step end_connection(vnc_client *c, const char *text) {
    if (!c->send_timed_out) set_error(c, text);
    if (!c->running) return next_step::stop;
    return finish_ending(c);
}

// A decoder (or the bounds test) failed with fb_lock held in lock.
next_step rect_failure(vnc_client *c, std::unique_lock<std::mutex> &lock) {
    if (c->send_timed_out) {
        // That ending's own text stays.
    } else if (in_peer_gone(&c->in)) {
        set_error(c, LOST);
    } else if (!c->decoder_reported) {
        set_error(c, "Failed to decode rect");
    }
    lock.unlock();
    if (!c->running) return next_step::stop;
    return finish_ending(c);
}

bool rect_inside(const vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    return c->framebuffer != nullptr && x + w <= c->width && y + h <= c->height;
}

// A caller waiting for fb_lock gets it before the next rectangle: a mutex hands itself to
// whoever asks first once free, and that is the worker, straight back from its last rectangle.
void let_waiting_callers_in(vnc_client *c) {
    if (c->fb_waiters.load(std::memory_order_relaxed) == 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (c->fb_waiters.load(std::memory_order_relaxed) > 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

next_step apply_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                     int32_t encoding) {
    let_waiting_callers_in(c);
    if (encoding == ENCODING_DESKTOP_SIZE) {
        if (!framebuffer_size_allowed(c, w, h)) {
            char text[96];
            std::snprintf(text, sizeof text, "Framebuffer size %ux%u from server exceeds the limit",
                          w, h);
            return end_connection(c, text);
        }
        if (desktop_size_apply(c, w, h) != 0)
            return end_connection(c, "Out of memory allocating framebuffer");
        return next_step::go_on;
    }
    std::unique_lock<std::mutex> lock(c->fb_lock);
    clear_client_error(c);
    c->decoder_reported = false;
    rect_decoder decode = find_decoder(encoding);
    if (decode == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "Unsupported encoding %d from server", encoding);
        set_error(c, text);
        lock.unlock();
        return finish_ending(c);
    }
    // One bounds test for every encoding: no decoder ever writes outside the framebuffer.
    if (!rect_inside(c, x, y, w, h) || decode(c, x, y, w, h) != 0) return rect_failure(c, lock);
    mark_dirty_region(c, x, y, w, h);
    c->rects_applied.fetch_add(1, std::memory_order_relaxed);
    return next_step::go_on;
}

next_step handle_update(vnc_client *c) {
    uint8_t head[3];
    if (in_read(&c->in, head, 3, VNC_READ_TIMEOUT_MS) != 0) return end_connection(c, LOST);
    uint16_t count = rfb::be16(head + 1);
    for (uint32_t i = 0; i < count; ++i) {
        if (!c->running) return next_step::stop;
        uint8_t rect[12];
        if (in_read(&c->in, rect, 12, VNC_READ_TIMEOUT_MS) != 0) return end_connection(c, LOST);
        next_step step = apply_rect(c, rfb::be16(rect), rfb::be16(rect + 2), rfb::be16(rect + 4), rfb::be16(rect + 6),
                                    static_cast<int32_t>(rfb::be32(rect + 8)));
        if (step != next_step::go_on) return step;
    }
    c->last_update_end_of_start.store(c->message_start + 1);
    c->updates_done.fetch_add(1);
    // A server that never pauses still hears from the client every few updates.
    if (c->running && ++c->owed_requests >= MAX_OWED_REQUESTS) send_owed_update_requests(c);
    return next_step::go_on;
}

next_step handle_colour_map(vnc_client *c) {
    uint8_t head[5];
    if (in_read(&c->in, head, 5, VNC_READ_TIMEOUT_MS) != 0) return end_connection(c, LOST);
    uint16_t colours = rfb::be16(head + 3);
    for (uint32_t i = 0; i < colours; ++i) {
        uint8_t rgb[6];
        if (in_read(&c->in, rgb, 6, COLOUR_TIMEOUT_MS) != 0) return end_connection(c, LOST);
    }
    return next_step::go_on;
}

next_step handle_cut_text(vnc_client *c) {
    uint8_t head[7];
    if (in_read(&c->in, head, 7, VNC_READ_TIMEOUT_MS) != 0) return end_connection(c, LOST);
    uint32_t length = rfb::be32(head + 3);
    if (length > MAX_CUT_TEXT) {
        // Drop what was sent (up to a bound) so the server is not left blocked in its write.
        std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[CUT_DISCARD_PIECE]);
        if (scratch) {
            uint64_t drop = length < MAX_CUT_DISCARD ? length : MAX_CUT_DISCARD;
            in_discard(&c->in, drop, scratch.get(), CUT_DISCARD_PIECE, VNC_READ_TIMEOUT_MS);
        }
        return end_connection(c, "ServerCutText too large");
    }
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) {
        uint8_t scratch[CUT_FALLBACK_PIECE];
        in_discard(&c->in, length, scratch, sizeof scratch, VNC_READ_TIMEOUT_MS);
        return end_connection(c, "ServerCutText too large");
    }
    if (in_read(&c->in, text, length, VNC_READ_TIMEOUT_MS) != 0) {
        std::free(text);
        return end_connection(c, LOST);
    }
    text[length] = '\0';
    std::lock_guard<std::mutex> guard(c->fb_lock);
    std::free(c->clipboard);
    c->clipboard = text;
    c->clipboard_len = static_cast<int32_t>(length);
    return next_step::go_on;
}

next_step dispatch(vnc_client *c, uint8_t type) {
    switch (type) {
        case 0:
            return handle_update(c);
        case 1:
            return handle_colour_map(c);
        case 3:
            return handle_cut_text(c);
        default:  // Bell and unknown types are one byte each
            return next_step::go_on;
    }
}

// Waits for the next message's type byte. False when the loop must end (a stop was asked for,
// or the connection was found lost and ended).
bool next_message_type(vnc_client *c, uint8_t *type) {
    // Updates sent back to back are applied first; the requests for them go out before the worker
    // would wait, so a server that waits for one is never kept waiting.
    if (c->owed_requests > 0 && !in_fill_ready(&c->in)) send_owed_update_requests(c);
    for (;;) {
        *type = 0;
        if (in_read(&c->in, type, 1, FIRST_BYTE_TIMEOUT_MS) == 0) return true;
        if (!c->running) return false;
        short events = 0;
        int r = in_poll(&c->in, READY_CHECK_TIMEOUT_MS, &events);
        if (r < 0) {
            end_connection(c, LOST);
            return false;
        }
        if (r == 0) {
            if (!c->running) return false;
            continue;
        }
        if ((events & (POLLIN | POLLHUP)) == 0 ||
            in_read(&c->in, type, 1, VNC_READ_TIMEOUT_MS) != 0) {
            end_connection(c, LOST);
            return false;
        }
        return true;
    }
}

}  // namespace

namespace {

void put_update_request(uint8_t *msg, const vnc_client *c, int incremental) {
    msg[0] = 3;
    msg[1] = static_cast<uint8_t>(incremental ? 1 : 0);
    rfb::put16(msg + 2, 0);
    rfb::put16(msg + 4, 0);
    rfb::put16(msg + 6, static_cast<uint16_t>(c->width));
    rfb::put16(msg + 8, static_cast<uint16_t>(c->height));
}

constexpr size_t UPDATE_REQUEST_SIZE = 10;

}  // namespace

int sync_with_server(vnc_client *c, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t msg[UPDATE_REQUEST_SIZE];
    // The size is read under fb_lock, never under send_lock (a caller holding the framebuffer may
    // be sending), and by try_lock, so that a caller who holds it meets the time-out, not a hang.
    while (!c->fb_lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return 1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    put_update_request(msg, c, 0);
    c->fb_lock.unlock();
    // The answer is an update that starts in bytes arriving after the request was sent: the
    // server wrote everything before those without having read the request. Only bytes still on
    // their way (in the server's queue or the network) when the request went out can be mistaken.
    uint64_t arrived;
    {
        std::unique_lock<std::mutex> guard(c->send_lock, std::defer_lock);
        while (!guard.try_lock()) {  // behind a blocked sender, the time-out still holds
            if (std::chrono::steady_clock::now() >= deadline) return 1;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (client_write_locked(c, msg, sizeof msg) != 0) return -1;
        arrived = in_arrived_by_now(&c->in);
    }
    for (;;) {
        if (c->last_update_end_of_start.load() > arrived) return 0;
        if (c->status.load() != VNC_STATUS_CONNECTED) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return 1;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

void send_framebuffer_update_request(vnc_client *c, int incremental) {
    uint8_t msg[UPDATE_REQUEST_SIZE];
    put_update_request(msg, c, incremental);
    client_write(c, msg, sizeof msg);
}

void send_owed_update_requests(vnc_client *c) {
    // handle_update sends them once MAX_OWED_REQUESTS are owed, so they fit one write (any more
    // would wait for the next call, never overrun the buffer).
    uint8_t msgs[MAX_OWED_REQUESTS * UPDATE_REQUEST_SIZE];
    const uint32_t n = std::min(c->owed_requests, MAX_OWED_REQUESTS);
    for (uint32_t i = 0; i < n; ++i) put_update_request(msgs + i * UPDATE_REQUEST_SIZE, c, 1);
    c->owed_requests -= n;
    client_write(c, msgs, n * UPDATE_REQUEST_SIZE);
}

int raw_decode_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    // Rows go from the socket straight into the framebuffer, a batch per receive; a stop asked
    // for is noticed between batches, which is where the reads wait.
    constexpr uint32_t ROWS_PER_BATCH = 256;
    const size_t pitch = static_cast<size_t>(c->width) * 4;
    for (uint32_t r = 0; r < h; r += ROWS_PER_BATCH) {
        if (!c->running) return -1;
        uint32_t rows = h - r < ROWS_PER_BATCH ? h - r : ROWS_PER_BATCH;
        auto *row =
            reinterpret_cast<uint8_t *>(c->framebuffer + static_cast<size_t>(y + r) * c->width + x);
        if (in_read_rows(&c->in, row, static_cast<size_t>(w) * 4, pitch, rows,
                         VNC_READ_TIMEOUT_MS) != 0)
            return -1;
    }
    return 0;
}

void *vnc_worker_proc(void *arg) {
    auto *c = static_cast<vnc_client *>(arg);
    send_framebuffer_update_request(c, 0);
    uint8_t type;
    while (c->running && next_message_type(c, &type)) {
        c->message_start = in_offset(&c->in) - 1;
        if (dispatch(c, type) != next_step::go_on) break;
    }
    int32_t connected = VNC_STATUS_CONNECTED;
    c->status.compare_exchange_strong(connected, VNC_STATUS_DISCONNECTED);
    return nullptr;
}
