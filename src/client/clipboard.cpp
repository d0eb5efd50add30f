// Clipboard text: ClientCutText out, the stored ServerCutText text back to the caller, and the
// UTF-8 calls over the Extended Clipboard with the Latin-1 messages as their fallback.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/clipboard_text.h"
#include "client/extended_clipboard.h"
#include "rfb/extended_clipboard.h"

namespace {

using steady = std::chrono::steady_clock;

// How long a send waits, right after connecting, for the server to show whether it speaks the
// extension.
constexpr int SETTLE_WAIT_MS = 5000;
constexpr auto POLL = std::chrono::microseconds(500);

// The ClientCutText of the base protocol; send_lock is held.
int write_cut_text_locked(vnc_client *client, const char *text, size_t length) {
    uint8_t head[rfb::CUT_TEXT_HEADER_SIZE] = {rfb::CLIENT_CUT_TEXT, 0, 0, 0};
    rfb::put32(head + 4, static_cast<uint32_t>(length));
    if (client_write_locked(client, head, sizeof head) != 0) return -1;
    if (length > 0 && client_write_locked(client, text, length) != 0) return -1;
    return 0;
}

bool announced(const vnc_client *c) {
    return (c->conn.features_announced & VNC_FEATURE_EXTENDED_CLIPBOARD) != 0;
}

enum class wait_end { done, ended, timed_out };

// Polls until done() holds, the connection ends or the deadline passes.
template <typename Done>
wait_end wait_for(vnc_client *c, steady::time_point deadline, Done done) {
    for (;;) {
        if (done()) return wait_end::done;
        if (!client_connected(c)) return wait_end::ended;
        if (steady::now() >= deadline) return wait_end::timed_out;
        std::this_thread::sleep_for(POLL);
    }
}

// Waits until the worker has seen the server's caps or its first update, the connection ended,
// or the deadline passed.
wait_end wait_settled(vnc_client *c, steady::time_point deadline) {
    return wait_for(c, deadline, [c] { return c->clip.settled.load(); });
}

// A wait for the clipboard that did not end in its answer: -1 with the reason.
int32_t wait_failed(vnc_client *c, wait_end end) {
    if (end == wait_end::ended) {
        if (client_error_empty(c)) set_error(c, "Connection ended while waiting");
    } else {
        set_error(c, "Timed out waiting for the clipboard");
    }
    return -1;
}

// The server's caps when its text goes over the extension, else 0: it speaks it, takes text,
// and takes notify. x11vnc (0.9.16) announces text with request, peek and provide but no notify,
// and was seen to apply no provide and answer no peek; its Latin-1 cut text works.
uint32_t text_caps(const vnc_client *c) {
    const uint32_t caps = c->clip.server_caps.load();
    const uint32_t needed = rfb::CLIP_CAPS | rfb::CLIP_TEXT | rfb::CLIP_NOTIFY;
    return (caps & needed) == needed ? caps : 0;
}

// Replaces the own text; send_lock is held.
void keep_own_locked(vnc_client *c, uint8_t *provide, size_t length) {
    std::free(c->clip.own_provide);
    c->clip.own_provide = provide;
    c->clip.own_provide_len = length;
}

// Sends the text over the extension: 0, or -1 with a text.
int32_t send_extended(vnc_client *c, uint32_t caps, const char *text, size_t n) {
    uint8_t *provide = nullptr;
    size_t provide_len = 0;
    size_t wire_size = 0;
    try {
        const std::string wire = text_to_wire(text, n);
        wire_size = wire.size();
        if (!build_text_provide(wire, &provide, &provide_len)) throw std::bad_alloc();
    } catch (const std::bad_alloc &) {
        set_error(c, "Out of memory");
        return -1;
    }
    // The notify announces the text; the text itself follows unasked only when it fits the
    // server's limit, else when the server asks for it.
    const bool unsolicited =
        (caps & rfb::CLIP_PROVIDE) != 0 && wire_size <= c->clip.server_text_max.load();
    std::lock_guard<std::mutex> guard(c->conn.send_lock);
    keep_own_locked(c, provide, provide_len);
    uint8_t msg[rfb::CLIP_HEADER_SIZE];
    rfb::make_clip_action(msg, rfb::CLIP_NOTIFY, rfb::CLIP_TEXT);
    if (client_write_locked(c, msg, sizeof msg) != 0) return -1;
    if (unsolicited && client_write_locked(c, provide, provide_len) != 0) return -1;
    return 0;
}

// Copies up to room bytes of the stored text as UTF-8 into out (null: counts only), never
// cutting a character; returns the bytes. The screen's lock is held.
size_t copy_utf8_locked(const client_screen &s, char *out, size_t room) {
    if (s.clipboard_utf8 != nullptr) {
        const auto *p = reinterpret_cast<const uint8_t *>(s.clipboard_utf8);
        const size_t n = static_cast<size_t>(s.clipboard_utf8_len);
        if (out == nullptr) return n;
        // The stored text is valid UTF-8 (the receive path replaced anything else), so the cut
        // goes back to the start of the character it would split.
        size_t at = std::min(n, room);
        while (at > 0 && at < n && (p[at] & 0xC0) == 0x80) --at;
        std::memcpy(out, p, at);
        return at;
    }
    const int32_t n = s.clipboard_len < 0 ? 0 : s.clipboard_len;
    size_t at = 0;
    for (int32_t i = 0; i < n && s.clipboard != nullptr; ++i) {
        char utf8[2];
        const size_t len = latin1_as_utf8(static_cast<uint8_t>(s.clipboard[i]), utf8);
        if (out != nullptr) {
            if (at + len > room) break;
            std::memcpy(out + at, utf8, len);
        }
        at += len;
    }
    return at;
}

}  // namespace

extern "C" {

int32_t vnc_send_client_cut_text(vnc_client *client, const char *text, int length) {
    if (client == nullptr || text == nullptr || length < 0) return -1;
    if (client->conn.sock.load() == -1 || client->conn.status.load() != VNC_STATUS_CONNECTED)
        return -1;
    // Over the extension the server may later ask for the text: it is kept in that form too.
    uint8_t *provide = nullptr;
    size_t provide_len = 0;
    if (text_caps(client) != 0) {
        try {
            const std::string utf8 = latin1_to_utf8(text, static_cast<size_t>(length));
            const std::string wire = text_to_wire(utf8.data(), utf8.size());
            build_text_provide(wire, &provide, &provide_len);
        } catch (const std::bad_alloc &) {
        }
    }
    // Header and text under one holding of the lock, so no other message comes between them.
    std::lock_guard<std::mutex> guard(client->conn.send_lock);
    if (provide != nullptr) keep_own_locked(client, provide, provide_len);
    return write_cut_text_locked(client, text, static_cast<size_t>(length));
}

int32_t vnc_get_clipboard_text(vnc_client *client, char *buf, int size) {
    if (client == nullptr) return -1;
    screen_lock_for_caller(client->screen);
    std::lock_guard<std::mutex> guard(client->screen.lock, std::adopt_lock);
    int n = client->screen.clipboard_len < 0 ? 0 : client->screen.clipboard_len;
    if (buf == nullptr) return n;
    if (size <= 0) return -1;
    if (n + 1 >= size) n = size - 1;
    if (n > 0 && client->screen.clipboard != nullptr) std::memcpy(buf, client->screen.clipboard, n);
    buf[n] = '\0';
    return n;
}

int32_t vnc_send_clipboard_utf8(vnc_client *client, const char *text, int length, int flags) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    if (text == nullptr || length < -1 || (flags & ~VNC_CLIPBOARD_EXACT) != 0) {
        set_error(client, "Invalid clipboard arguments");
        return -1;
    }
    const size_t n = length == -1 ? std::strlen(text) : static_cast<size_t>(length);
    if (!client_connected(client)) {
        set_error(client, "Not connected");
        return -1;
    }
    if (n > VNC_CLIPBOARD_UTF8_MAX) {
        set_error(client, "Clipboard text too long");
        return -1;
    }
    if (std::memchr(text, '\0', n) != nullptr) {
        set_error(client, "NUL in clipboard text");
        return -1;
    }
    if (utf8_invalid_at(text, n) != n) {
        set_error(client, "Invalid UTF-8 in vnc_send_clipboard_utf8");
        return -1;
    }
    if (announced(client))
        wait_settled(client, steady::now() + std::chrono::milliseconds(SETTLE_WAIT_MS));
    if (const uint32_t caps = text_caps(client); caps != 0)
        return send_extended(client, caps, text, n);
    size_t replaced = 0;
    std::string latin1;
    try {
        latin1 = utf8_to_latin1(text, n, &replaced);
    } catch (const std::bad_alloc &) {
        set_error(client, "Out of memory");
        return -1;
    }
    if (replaced > 0 && (flags & VNC_CLIPBOARD_EXACT) != 0) {
        set_error(client, "Clipboard text outside Latin-1");
        return -1;
    }
    std::lock_guard<std::mutex> guard(client->conn.send_lock);
    if (write_cut_text_locked(client, latin1.data(), latin1.size()) != 0) return -1;
    return static_cast<int32_t>(replaced);
}

int32_t vnc_get_clipboard_utf8(vnc_client *client, char *buf, int size) {
    if (client == nullptr) return -1;
    if (buf != nullptr && size <= 0) return -1;
    screen_lock_for_caller(client->screen);
    std::lock_guard<std::mutex> guard(client->screen.lock, std::adopt_lock);
    if (buf == nullptr) return static_cast<int32_t>(copy_utf8_locked(client->screen, nullptr, 0));
    const size_t n = copy_utf8_locked(client->screen, buf, static_cast<size_t>(size) - 1);
    buf[n] = '\0';
    return static_cast<int32_t>(n);
}

int32_t vnc_get_clipboard_serial(const vnc_client *client) {
    if (client == nullptr) return -1;
    return client->screen.clipboard_serial.load() & 0x7FFFFFFF;
}

int32_t vnc_request_clipboard(vnc_client *client, int timeout_ms) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    if (timeout_ms < 0) {
        set_error(client, "Invalid time-out");
        return -1;
    }
    if (!client_connected(client)) {
        set_error(client, "Not connected");
        return -1;
    }
    if (!announced(client)) return 1;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    if (const wait_end end = wait_settled(client, deadline); end != wait_end::done)
        return wait_failed(client, end);
    const uint32_t caps = text_caps(client);
    if (caps == 0 || (caps & (rfb::CLIP_PEEK | rfb::CLIP_REQUEST)) == 0) return 1;
    const int32_t before = client->screen.clipboard_serial.load();
    // A peek where the server takes one: its notify is then followed by the worker's request.
    // Xvnc was seen to ignore a request that no notify of its own came before.
    uint8_t msg[rfb::CLIP_HEADER_SIZE];
    if (caps & rfb::CLIP_PEEK)
        rfb::make_clip_action(msg, rfb::CLIP_PEEK, 0);
    else
        rfb::make_clip_action(msg, rfb::CLIP_REQUEST, rfb::CLIP_TEXT);
    if (client_write(client, msg, sizeof msg) != 0) return -1;
    if (timeout_ms == 0) return 0;
    const wait_end end = wait_for(client, deadline, [client, before] {
        return client->screen.clipboard_serial.load() != before;
    });
    return end == wait_end::done ? 0 : wait_failed(client, end);
}

}  // extern "C"
