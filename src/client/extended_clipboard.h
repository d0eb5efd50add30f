// The Extended Clipboard's messages over bytes in memory: the parser of what a server sends after
// a negative cut-text length, and the builder of the client's provide message. No socket and no
// handle, so that tests and the fuzz target drive them directly.
#ifndef VNCDRIVE_CLIENT_EXTENDED_CLIPBOARD_H
#define VNCDRIVE_CLIENT_EXTENDED_CLIPBOARD_H

#include <cstddef>
#include <cstdint>
#include <string>

#define VNC_INTERNAL __attribute__((visibility("hidden")))

// The largest text taken from a server, as its size field counts it (wire text and NUL), and
// the largest payload of an extended message: that text deflated, with room for zlib's framing.
constexpr uint32_t EXT_CLIP_TEXT_MAX = 8u << 20;
constexpr uint32_t EXT_CLIP_MESSAGE_MAX = EXT_CLIP_TEXT_MAX + (64u << 10);

struct ext_clip_message {
    enum class kind { ignored, caps, request, peek, notify, provide };
    kind what = kind::ignored;
    uint32_t flags = 0;
    // caps: the largest unsolicited text the sender takes (its size field), 0 without text.
    uint32_t text_max = 0;
    // provide: whether text was among the formats, and the text in the caller's form.
    bool has_text = false;
    std::string text;
};

// Parses one extended message's payload (the flags word and what follows, n bytes). nullptr when
// it is well formed (out filled; a message with no action, or a reserved one, is ignored), else
// the text of the connection's ending. A provide's text larger than text_max (its size field) is
// refused before any of it is inflated; the inflated bytes are bounded by it.
VNC_INTERNAL const char *parse_extended_clipboard(const uint8_t *p, size_t n, uint32_t text_max,
                                                  ext_clip_message &out);

// A whole provide message for the wire text (NUL included): header, flags (provide and text),
// and a zlib stream of its own holding the size and the text, flushed rather than finished. malloc'd into *msg; false without
// memory.
VNC_INTERNAL bool build_text_provide(const std::string &wire, uint8_t **msg, size_t *length);

#endif
