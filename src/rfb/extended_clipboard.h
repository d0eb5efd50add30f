// The Extended Clipboard's vocabulary: the flags word that starts every extended cut-text message
// (formats in the low 16 bits, actions in the top byte), and the fixed-size messages built whole.
#ifndef VNCDRIVE_RFB_EXTENDED_CLIPBOARD_H
#define VNCDRIVE_RFB_EXTENDED_CLIPBOARD_H

#include <cstddef>
#include <cstdint>

#include "rfb/protocol.h"

namespace rfb {

// Formats. Only text is spoken here: UTF-8, CR LF line ends, followed by a NUL.
constexpr uint32_t CLIP_TEXT = 1u << 0;
constexpr uint32_t CLIP_RTF = 1u << 1;
constexpr uint32_t CLIP_HTML = 1u << 2;
constexpr uint32_t CLIP_DIB = 1u << 3;
constexpr uint32_t CLIP_FILES = 1u << 4;
constexpr uint32_t CLIP_FORMATS = 0xFFFFu;
// Actions.
constexpr uint32_t CLIP_CAPS = 1u << 24;
constexpr uint32_t CLIP_REQUEST = 1u << 25;
constexpr uint32_t CLIP_PEEK = 1u << 26;
constexpr uint32_t CLIP_NOTIFY = 1u << 27;
constexpr uint32_t CLIP_PROVIDE = 1u << 28;
constexpr uint32_t CLIP_ACTIONS = 0xFF000000u;

// An extended ClientCutText: type, padding, the negated payload length, then the flags word.
constexpr size_t CLIP_HEADER_SIZE = CUT_TEXT_HEADER_SIZE + 4;

inline void put_clip_header(uint8_t *msg, uint32_t payload, uint32_t flags) {
    msg[0] = CLIENT_CUT_TEXT;
    msg[1] = msg[2] = msg[3] = 0;
    put32(msg + 4, static_cast<uint32_t>(-static_cast<int64_t>(payload)));
    put32(msg + 8, flags);
}

// The client's caps: text only, every action it can receive, and its largest unsolicited text.
constexpr size_t CLIP_CAPS_SIZE = CLIP_HEADER_SIZE + 4;
inline void make_clip_caps(uint8_t *msg, uint32_t actions, uint32_t text_max) {
    put_clip_header(msg, 8, CLIP_CAPS | actions | CLIP_TEXT);
    put32(msg + 12, text_max);
}

// Request, peek and notify carry the flags word alone.
inline void make_clip_action(uint8_t *msg, uint32_t action, uint32_t formats) {
    put_clip_header(msg, 4, action | formats);
}

}  // namespace rfb

#endif
