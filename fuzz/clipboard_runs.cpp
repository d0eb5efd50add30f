/*
 * Feeds one fuzz input to the Extended Clipboard code in two ways and reports the first broken
 * rule as text. The payload goes straight to the parser, whose result is checked; the same bytes,
 * framed as a ServerCutText, then go through the receive worker of a fresh client, and what that
 * client stored is checked under its screen lock.
 */
#include "clipboard_runs.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "client/client.h"
#include "client/clipboard_text.h"
#include "client/extended_clipboard.h"

namespace vfuzz {

namespace {

std::string fault(const char *format, long a = 0, long b = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// Stored text: NUL-terminated, and the UTF-8 form valid UTF-8 without a NUL inside.
std::string check_stored(vnc_client *c) {
    std::lock_guard<std::mutex> guard(c->screen.lock);
    const client_screen &s = c->screen;
    if (s.clipboard_utf8 != nullptr) {
        const size_t n = static_cast<size_t>(s.clipboard_utf8_len);
        if (s.clipboard_utf8[n] != '\0') return "UTF-8 text without its NUL";
        if (utf8_invalid_at(s.clipboard_utf8, n) != n) return "stored text is not valid UTF-8";
        if (std::memchr(s.clipboard_utf8, '\0', n) != nullptr) return "NUL inside the UTF-8 text";
        // A Latin-1 character takes one byte and at least one in UTF-8, so this form can't be the
        // longer one: é is 1 byte here and 2 there.
        if (s.clipboard == nullptr || s.clipboard_len < 0 ||
            static_cast<size_t>(s.clipboard_len) > n || s.clipboard[s.clipboard_len] != '\0')
            return fault("Latin-1 form of %ld bytes for %ld of UTF-8", s.clipboard_len,
                         static_cast<long>(n));
    }
    return "";
}

}  // namespace

std::string run_extended_clipboard(const uint8_t *data, size_t n) {
    if (n < 1) return "";
    // Runs from 16 (byte 0) to 16 + 64 * 255 = 16336 (byte 255).
    const uint32_t limit = 16 + 64u * data[0];
    const uint8_t *payload = data + 1;
    const size_t len = n - 1;

    ext_clip_message m;
    const char *error = parse_extended_clipboard(payload, len, limit, m);
    if (error == nullptr && m.what == ext_clip_message::kind::provide) {
        if (!m.has_text && !m.text.empty()) return "text without the text format";
        if (utf8_invalid_at(m.text.data(), m.text.size()) != m.text.size())
            return "parsed text is not valid UTF-8";
        // Each byte taken becomes at most a replacement character of 3 bytes.
        if (m.text.size() > 3 * static_cast<size_t>(limit))
            return fault("text of %ld bytes for a limit of %ld", static_cast<long>(m.text.size()),
                         limit);
    }
    // A null error means success, so a failure has to carry a non-empty text to be told to the
    // user.
    if (error != nullptr && *error == '\0') return "an ending without a text";

    // The same message through the worker, the extension announced, the stream in memory.
    std::vector<uint8_t> stream = {rfb::SERVER_CUT_TEXT, 0, 0, 0, 0, 0, 0, 0};
    // A negative length marks the extended form: 4 payload bytes are sent as 0xFFFFFFFC. With no
    // payload the length is 0, an ordinary empty cut text.
    rfb::put32(stream.data() + 4, static_cast<uint32_t>(0u - static_cast<uint32_t>(len)));
    stream.insert(stream.end(), payload, payload + len);
    vnc_client *c = vnc_create();
    if (c == nullptr) return "vnc_create failed";
    // No connect or handshake runs here, so the state they would leave is set by hand before the
    // worker starts.
    c->conn.features_announced = VNC_FEATURE_EXTENDED_CLIPBOARD;
    c->decoders.reset();
    in_attach_memory(&c->conn.in, stream.data(), stream.size());
    c->conn.running = 1;
    c->conn.status = VNC_STATUS_CONNECTED;
    vnc_worker_proc(c);
    std::string result;
    // Even a valid message ends in the error status, since the worker runs on this thread until
    // the memory stream gives out.
    if (c->conn.status.load() != VNC_STATUS_ERROR)
        result = fault("status %ld after the input ended", c->conn.status.load());
    else if (client_error_empty(c))
        result = "the worker ended without a text";
    else if (in_offset(&c->conn.in) > stream.size())
        result = "the worker read past the input";
    else
        result = check_stored(c);
    c->decoders.release();
    vnc_destroy(c);
    return result;
}

}  // namespace vfuzz
