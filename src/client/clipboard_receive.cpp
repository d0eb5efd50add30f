// The worker's side of the clipboard: ServerCutText in its base form (Latin-1, stored as it came)
// and, when the Extended Clipboard was announced, in its extended form (a negative length): the
// server's caps answered with the client's, its notify followed by a request, its provide stored
// as UTF-8, its request answered with the client's own text, its peek with a notify.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "client/client.h"
#include "client/clipboard_text.h"
#include "client/extended_clipboard.h"
#include "client/framing.h"
#include "rfb/extended_clipboard.h"

namespace {

constexpr uint32_t MAX_CUT_TEXT = 0xFFFFF;
constexpr uint64_t MAX_CUT_DISCARD = 8388608;
constexpr size_t CUT_DISCARD_PIECE = 65536;
constexpr size_t CUT_FALLBACK_PIECE = 8192;
// The actions the client takes from a server.
constexpr uint32_t CLIENT_ACTIONS =
    rfb::CLIP_REQUEST | rfb::CLIP_PEEK | rfb::CLIP_NOTIFY | rfb::CLIP_PROVIDE;

// Drops what was sent (up to a bound) so the server is not left blocked in its write.
void discard_bounded(vnc_in_stream *in, uint64_t length) {
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[CUT_DISCARD_PIECE]);
    if (scratch)
        in_discard(in, std::min<uint64_t>(length, MAX_CUT_DISCARD), scratch.get(),
                   CUT_DISCARD_PIECE);
}

// Replaces the stored text: latin1 always (what vnc_get_clipboard_text reads), utf8 when the text
// came as UTF-8 (else it is converted from latin1 when read). Takes both buffers.
void store_text(vnc_client *c, char *latin1, size_t latin1_len, char *utf8, size_t utf8_len) {
    std::lock_guard<std::mutex> guard(c->screen.lock);
    std::free(c->screen.clipboard);
    std::free(c->screen.clipboard_utf8);
    c->screen.clipboard = latin1;
    c->screen.clipboard_len = static_cast<int32_t>(latin1_len);
    c->screen.clipboard_utf8 = utf8;
    c->screen.clipboard_utf8_len = static_cast<int32_t>(utf8_len);
    c->screen.clipboard_serial.fetch_add(1);
}

char *copy_out(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p != nullptr) std::memcpy(p, s.data(), s.size() + 1);
    return p;
}

// Stores UTF-8 text from a provide (or the empty text of a clipboard without text); false
// without memory.
bool store_utf8(vnc_client *c, const std::string &text) {
    char *utf8 = nullptr, *latin1 = nullptr;
    size_t latin1_len = 0;
    try {
        const std::string lossy = utf8_to_latin1(text.data(), text.size(), nullptr);
        latin1 = copy_out(lossy);
        latin1_len = lossy.size();
        utf8 = copy_out(text);
    } catch (const std::bad_alloc &) {
    }
    if (utf8 == nullptr || latin1 == nullptr) {
        std::free(utf8);
        std::free(latin1);
        return false;
    }
    store_text(c, latin1, latin1_len, utf8, text.size());
    return true;
}

void send_action(vnc_client *c, uint32_t action, uint32_t formats) {
    uint8_t msg[rfb::CLIP_HEADER_SIZE];
    rfb::make_clip_action(msg, action, formats);
    client_write(c, msg, sizeof msg);
}

next_step on_caps(vnc_client *c, const ext_clip_message &m) {
    c->clip.server_text_max = m.text_max;
    c->clip.server_caps = m.flags;
    c->clip.settled = true;
    c->conn.server_features.fetch_or(VNC_FEATURE_EXTENDED_CLIPBOARD);
    uint8_t caps[rfb::CLIP_CAPS_SIZE];
    rfb::make_clip_caps(caps, CLIENT_ACTIONS, EXT_CLIP_TEXT_MAX);
    client_write(c, caps, sizeof caps);
    return next_step::go_on;
}

next_step on_message(vnc_client *c, const ext_clip_message &m) {
    const uint32_t accepts = c->clip.server_caps.load();
    switch (m.what) {
        case ext_clip_message::kind::caps:
            return on_caps(c, m);
        case ext_clip_message::kind::notify:
            // The stored text follows the server's: a clipboard without text leaves none.
            if ((m.flags & rfb::CLIP_TEXT) == 0) {
                if (!store_utf8(c, std::string())) return end_connection(c, "Out of memory");
            } else if (accepts & rfb::CLIP_REQUEST) {
                send_action(c, rfb::CLIP_REQUEST, rfb::CLIP_TEXT);
            }
            return next_step::go_on;
        case ext_clip_message::kind::provide:
            if (!store_utf8(c, m.has_text ? m.text : std::string()))
                return end_connection(c, "Extended clipboard text too large");
            return next_step::go_on;
        case ext_clip_message::kind::request: {
            // Only text is ever offered; a request for other formats gets no answer.
            if ((m.flags & rfb::CLIP_TEXT) == 0) return next_step::go_on;
            std::lock_guard<std::mutex> guard(c->conn.send_lock);
            if (c->clip.own_provide != nullptr)
                client_write_locked(c, c->clip.own_provide, c->clip.own_provide_len);
            return next_step::go_on;
        }
        case ext_clip_message::kind::peek: {
            if ((accepts & rfb::CLIP_NOTIFY) == 0) return next_step::go_on;
            bool own;
            {
                std::lock_guard<std::mutex> guard(c->conn.send_lock);
                own = c->clip.own_provide != nullptr;
            }
            send_action(c, rfb::CLIP_NOTIFY, own ? rfb::CLIP_TEXT : 0);
            return next_step::go_on;
        }
        case ext_clip_message::kind::ignored:
            return next_step::go_on;
    }
    return next_step::go_on;
}

next_step handle_extended(vnc_client *c, uint32_t length_field) {
    vnc_in_stream *in = &c->conn.in;
    // The length is negative: its magnitude is the payload (2^31 for the most negative value).
    const uint32_t n = static_cast<uint32_t>(0u - length_field);
    if (n > EXT_CLIP_MESSAGE_MAX) {
        discard_bounded(in, n);
        return end_connection(c, "Extended clipboard message too large");
    }
    uint8_t *payload = static_cast<uint8_t *>(std::malloc(n > 0 ? n : 1));
    if (payload == nullptr) {
        discard_bounded(in, n);
        return end_connection(c, "Extended clipboard message too large");
    }
    if (in_read(in, payload, n) != 0) {
        std::free(payload);
        return end_connection(c, LOST);
    }
    ext_clip_message m;
    const char *error = parse_extended_clipboard(payload, n, EXT_CLIP_TEXT_MAX, m);
    std::free(payload);
    if (error != nullptr) return end_connection(c, error);
    return on_message(c, m);
}

}  // namespace

next_step handle_cut_text(vnc_client *c) {
    vnc_in_stream *in = &c->conn.in;
    uint8_t head[rfb::CUT_TEXT_HEADER_SIZE - 1];
    if (in_read(in, head, sizeof head) != 0) return end_connection(c, LOST);
    const uint32_t length = rfb::be32(head + 3);
    if ((c->conn.features_announced & VNC_FEATURE_EXTENDED_CLIPBOARD) && (length & 0x80000000u))
        return handle_extended(c, length);
    if (length > MAX_CUT_TEXT) {
        discard_bounded(in, length);
        return end_connection(c, "ServerCutText too large");
    }
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) {
        uint8_t scratch[CUT_FALLBACK_PIECE];
        in_discard(in, length, scratch, sizeof scratch);
        return end_connection(c, "ServerCutText too large");
    }
    if (in_read(in, text, length) != 0) {
        std::free(text);
        return end_connection(c, LOST);
    }
    text[length] = '\0';
    store_text(c, text, length, nullptr, 0);
    return next_step::go_on;
}

void clipboard_reset(vnc_client *c) {
    c->clip.server_caps = 0;
    c->clip.server_text_max = 0;
    c->clip.settled = false;
    std::lock_guard<std::mutex> guard(c->conn.send_lock);
    std::free(c->clip.own_provide);
    c->clip.own_provide = nullptr;
    c->clip.own_provide_len = 0;
}
