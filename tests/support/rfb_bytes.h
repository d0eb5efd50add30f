// Byte-level RFB building blocks for tests: server-to-client messages in big-endian, the lengths
// and field readers of client-to-server messages, and the exact bytes the client is known to send.
#ifndef VNCDRIVE_TEST_RFB_BYTES_H
#define VNCDRIVE_TEST_RFB_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "rfb/protocol.h"

namespace vt {
using Bytes = std::vector<uint8_t>;
// The tests' builders sit beside the library's vocabulary, under the same name.
namespace rfb = ::rfb;
}  // namespace vt

namespace rfb {

using vt::Bytes;

// Appending big-endian fields.
inline void u8(Bytes &b, uint8_t v) {
    b.push_back(v);
}
inline void u16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void u32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
inline void text(Bytes &b, const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
}
inline void bytes(Bytes &b, const Bytes &more) {
    b.insert(b.end(), more.begin(), more.end());
}
// A pixel in the client's format: 4 bytes, little-endian.
inline void pixel(Bytes &b, uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
}

inline uint16_t get16(const Bytes &b, size_t at) {
    return static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1));
}
inline uint32_t get32(const Bytes &b, size_t at) {
    return (static_cast<uint32_t>(b.at(at)) << 24) | (static_cast<uint32_t>(b.at(at + 1)) << 16) |
           (static_cast<uint32_t>(b.at(at + 2)) << 8) | b.at(at + 3);
}

// Concatenation of several byte strings.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) bytes(out, p);
    return out;
}

// --- Handshake, server side -------------------------------------------------------------------

inline Bytes greeting(int major, int minor) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "RFB %03d.%03d\n", major, minor);
    return Bytes(buf, buf + 12);
}
inline Bytes u32_bytes(uint32_t v) {
    Bytes b;
    u32(b, v);
    return b;
}
// 3.7/3.8 security type list.
inline Bytes security_types(const Bytes &types) {
    Bytes b{static_cast<uint8_t>(types.size())};
    bytes(b, types);
    return b;
}
// Refusal: 3.7/3.8 count 0 (with_count) or 3.3 type 0, then the reason length and text.
inline Bytes refusal(bool with_count, const std::string &reason) {
    Bytes b;
    if (with_count)
        u8(b, 0);
    else
        u32(b, 0);
    u32(b, static_cast<uint32_t>(reason.size()));
    text(b, reason);
    return b;
}
// ServerInit with an arbitrary pixel format (the client ignores it) and name_len that may differ
// from the name actually sent.
inline Bytes server_init(uint16_t w, uint16_t h, const std::string &name, uint32_t name_len) {
    Bytes b = {static_cast<uint8_t>(w >> 8),
               static_cast<uint8_t>(w),
               static_cast<uint8_t>(h >> 8),
               static_cast<uint8_t>(h),
               32,
               24,
               0,
               1,
               0,
               255,
               0,
               255,
               0,
               255,
               16,
               8,
               0,
               0,
               0,
               0};
    u32(b, name_len);
    text(b, name);
    return b;
}
inline Bytes server_init(uint16_t w, uint16_t h, const std::string &name) {
    return server_init(w, h, name, static_cast<uint32_t>(name.size()));
}

// --- Server messages ---------------------------------------------------------------------------

// FramebufferUpdate header: type 0, padding, rectangle count.
inline Bytes update_header(uint16_t rects) {
    Bytes b{FRAMEBUFFER_UPDATE, 0};
    u16(b, rects);
    return b;
}
inline Bytes rect(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding) {
    Bytes b;
    u16(b, x);
    u16(b, y);
    u16(b, w);
    u16(b, h);
    u32(b, static_cast<uint32_t>(encoding));
    return b;
}
// A Raw rectangle header and its pixels (w * h values, rows from the top).
inline Bytes raw_rect(uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                      const std::vector<uint32_t> &px) {
    Bytes b = rect(x, y, w, h, 0);
    for (uint32_t v : px) pixel(b, v);
    return b;
}
// A whole one-rectangle Raw update filled with one value.
inline Bytes raw_update(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint32_t fill) {
    return cat(
        {update_header(1), raw_rect(x, y, w, h, std::vector<uint32_t>(size_t{w} * h, fill))});
}
inline Bytes server_cut_text_header(uint32_t length) {
    Bytes b{SERVER_CUT_TEXT, 0, 0, 0};
    u32(b, length);
    return b;
}
inline Bytes server_cut_text(const std::string &s) {
    Bytes b = server_cut_text_header(static_cast<uint32_t>(s.size()));
    text(b, s);
    return b;
}
// SetColourMapEntries with n colours of 6 bytes each.
inline Bytes set_colour_map_entries(uint16_t first, uint16_t n) {
    Bytes b{SET_COLOUR_MAP_ENTRIES, 0};
    u16(b, first);
    u16(b, n);
    for (int i = 0; i < n; ++i) {
        u16(b, static_cast<uint16_t>(i * 3));
        u16(b, static_cast<uint16_t>(i * 3 + 1));
        u16(b, static_cast<uint16_t>(i * 3 + 2));
    }
    return b;
}
inline Bytes bell() {
    return Bytes{BELL};
}

// --- Client messages ---------------------------------------------------------------------------

// Length of the client message that starts at data[0], given avail bytes: the full length, 0 when
// more bytes are needed to know it, or -1 for a type the client never sends.
inline long client_message_length(const uint8_t *data, size_t avail) {
    if (avail == 0) return 0;
    switch (data[0]) {
        case SET_PIXEL_FORMAT:
            return 20;
        case SET_ENCODINGS:
            return avail < 4 ? 0 : 4 + 4L * ((data[2] << 8) | data[3]);
        case UPDATE_REQUEST:
            return 10;
        case KEY_EVENT:
            return 8;
        case POINTER_EVENT:
            return 6;
        case CLIENT_CUT_TEXT: {
            if (avail < 8) return 0;
            const long length =
                (static_cast<long>(data[4]) << 24) | (data[5] << 16) | (data[6] << 8) | data[7];
            // A negative length is the Extended Clipboard's form: its magnitude follows.
            return 8L + (length >= 0x80000000L ? 0x100000000L - length : length);
        }
        case SET_DESKTOP_SIZE:
            return avail < 8 ? 0 : 8 + 16L * data[6];
        case QEMU_CLIENT_MESSAGE:  // subtype 0, the extended key event, is the only one sent
            return QEMU_KEY_EVENT_SIZE;
        default:
            return -1;
    }
}

// The bytes the client must send after ServerInit.
inline Bytes expected_set_pixel_format() {
    return {0, 0, 0, 0, 0x20, 0x18, 0, 1, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0x10, 8, 0, 0, 0, 0};
}
inline Bytes expected_set_encodings() {
    return {2, 0, 0, 6, 0, 0, 0, 16, 0, 0, 0,    5,    0,    0,
            0, 2, 0, 0, 0, 1, 0, 0,  0, 0, 0xFF, 0xFF, 0xFF, 0x21};
}

// Field views of single client messages (whole message bytes, type byte included).
struct UpdateRequest {
    uint8_t incremental;
    uint16_t x, y, w, h;
};
inline UpdateRequest update_request(const Bytes &m) {
    return {m.at(1), get16(m, 2), get16(m, 4), get16(m, 6), get16(m, 8)};
}
struct KeyEvent {
    uint8_t down;
    uint16_t padding;
    uint32_t keysym;
};
inline KeyEvent key_event(const Bytes &m) {
    return {m.at(1), get16(m, 2), get32(m, 4)};
}
struct PointerEvent {
    uint8_t buttons;
    uint16_t x, y;
};
inline PointerEvent pointer_event(const Bytes &m) {
    return {m.at(1), get16(m, 2), get16(m, 4)};
}
// ClientCutText: the text after the 8-byte header.
inline std::string cut_text(const Bytes &m) {
    return std::string(m.begin() + 8, m.end());
}

}  // namespace rfb

#endif
