// The RFB protocol's vocabulary, shared by the client, the test server, the tests, the benchmarks
// and the fuzz targets: message types, encodings, security types, the client's pixel format,
// big-endian fields, and the client's fixed-size messages built whole.
#ifndef VNCDRIVE_RFB_PROTOCOL_H
#define VNCDRIVE_RFB_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace rfb {

// Client-to-server message types.
constexpr uint8_t SET_PIXEL_FORMAT = 0;
constexpr uint8_t SET_ENCODINGS = 2;
constexpr uint8_t UPDATE_REQUEST = 3;
constexpr uint8_t KEY_EVENT = 4;
constexpr uint8_t POINTER_EVENT = 5;
constexpr uint8_t CLIENT_CUT_TEXT = 6;
constexpr uint8_t SET_DESKTOP_SIZE = 251;
constexpr uint8_t QEMU_CLIENT_MESSAGE = 255;  // subtype 0: extended key event

// Server-to-client message types.
constexpr uint8_t FRAMEBUFFER_UPDATE = 0;
constexpr uint8_t SET_COLOUR_MAP_ENTRIES = 1;
constexpr uint8_t BELL = 2;
constexpr uint8_t SERVER_CUT_TEXT = 3;

// Encodings, and the pseudo-encodings the client announces.
constexpr int32_t ENCODING_RAW = 0;
constexpr int32_t ENCODING_COPYRECT = 1;
constexpr int32_t ENCODING_RRE = 2;
constexpr int32_t ENCODING_HEXTILE = 5;
constexpr int32_t ENCODING_ZRLE = 16;
constexpr int32_t ENCODING_TIGHT = 7;
constexpr int32_t ENCODING_DESKTOP_SIZE = -223;
// Pseudo-encodings of the opt-in extensions.
constexpr int32_t ENCODING_CURSOR = -239;
constexpr int32_t ENCODING_X_CURSOR = -240;
constexpr int32_t ENCODING_QEMU_EXTENDED_KEY = -258;
constexpr int32_t ENCODING_EXTENDED_DESKTOP_SIZE = -308;
constexpr int32_t ENCODING_EXTENDED_CLIPBOARD = static_cast<int32_t>(0xC0A1E5CE);
// Tight's JPEG quality (0..9) and zlib compression level (0..9) are asked for as ranges of
// pseudo-encodings.
constexpr int32_t ENCODING_JPEG_QUALITY_0 = -32;
constexpr int32_t ENCODING_COMPRESS_LEVEL_0 = -256;

// Security types, and the SecurityResult values.
constexpr uint8_t SECURITY_INVALID = 0;
constexpr uint8_t SECURITY_NONE = 1;
constexpr uint8_t SECURITY_VNC_AUTH = 2;
constexpr uint32_t SECURITY_RESULT_OK = 0;
constexpr uint32_t SECURITY_RESULT_FAILED = 1;

// Fixed lengths: the greeting, the VNC Authentication challenge, ServerInit before the name.
constexpr size_t VERSION_LENGTH = 12;
constexpr size_t CHALLENGE_LENGTH = 16;
constexpr size_t SERVER_INIT_LENGTH = 24;

// Whole fixed-size messages, type byte included, and the headers before variable parts.
constexpr size_t SET_PIXEL_FORMAT_SIZE = 20;
constexpr size_t UPDATE_REQUEST_SIZE = 10;
constexpr size_t KEY_EVENT_SIZE = 8;
constexpr size_t POINTER_EVENT_SIZE = 6;
constexpr size_t CUT_TEXT_HEADER_SIZE = 8;
constexpr size_t UPDATE_HEADER_SIZE = 4;
constexpr size_t RECT_HEADER_SIZE = 12;
constexpr size_t COLOUR_MAP_HEADER_SIZE = 6;
// QEMU Extended Key Event (client message 255, subtype 0).
constexpr uint8_t QEMU_EXTENDED_KEY_EVENT = 0;
constexpr size_t QEMU_KEY_EVENT_SIZE = 12;
// SetDesktopSize before its screens, one screen of it or of an ExtendedDesktopSize payload, and
// the payload's head before its screens.
constexpr size_t SET_DESKTOP_SIZE_HEADER_SIZE = 8;
constexpr size_t SCREEN_SIZE = 16;
constexpr size_t LAYOUT_HEADER_SIZE = 4;

// The client's pixel format: 32 bits per pixel, depth 24, little-endian true colour with red,
// green and blue at bits 16, 8 and 0, so that a pixel's bytes are blue, green, red, unused.
constexpr uint8_t CLIENT_PIXEL_FORMAT[16] = {32, 24,  0,  1, 0, 255, 0, 255,
                                             0,  255, 16, 8, 0, 0,   0, 0};

inline uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The client's messages, written into msg (of the message's size).
inline void make_update_request(uint8_t *msg, bool incremental, uint16_t x, uint16_t y, uint16_t w,
                                uint16_t h) {
    msg[0] = UPDATE_REQUEST;
    msg[1] = incremental ? 1 : 0;
    put16(msg + 2, x);
    put16(msg + 4, y);
    put16(msg + 6, w);
    put16(msg + 8, h);
}
inline void make_key_event(uint8_t *msg, uint32_t keysym, bool down) {
    msg[0] = KEY_EVENT;
    msg[1] = down ? 1 : 0;
    msg[2] = msg[3] = 0;
    put32(msg + 4, keysym);
}
// keycode: an XT scancode, a 0xE0-prefixed one as 0x80 | its second byte.
inline void make_qemu_key_event(uint8_t *msg, uint32_t keysym, uint32_t keycode, bool down) {
    msg[0] = QEMU_CLIENT_MESSAGE;
    msg[1] = QEMU_EXTENDED_KEY_EVENT;
    put16(msg + 2, down ? 1 : 0);
    put32(msg + 4, keysym);
    put32(msg + 8, keycode);
}
inline void make_pointer_event(uint8_t *msg, uint8_t buttons, uint16_t x, uint16_t y) {
    msg[0] = POINTER_EVENT;
    msg[1] = buttons;
    put16(msg + 2, x);
    put16(msg + 4, y);
}
inline void make_cut_text_header(uint8_t *msg, uint8_t type, uint32_t length) {
    msg[0] = type;
    msg[1] = msg[2] = msg[3] = 0;
    put32(msg + 4, length);
}
inline void make_set_pixel_format(uint8_t *msg) {
    msg[0] = SET_PIXEL_FORMAT;
    msg[1] = msg[2] = msg[3] = 0;
    for (size_t i = 0; i < sizeof CLIENT_PIXEL_FORMAT; ++i) msg[4 + i] = CLIENT_PIXEL_FORMAT[i];
}
// A SetEncodings message of count encodings: 4 + 4 * count bytes.
inline void make_set_encodings(uint8_t *msg, const int32_t *encodings, uint16_t count) {
    msg[0] = SET_ENCODINGS;
    msg[1] = 0;
    put16(msg + 2, count);
    for (uint16_t i = 0; i < count; ++i)
        put32(msg + 4 + 4 * i, static_cast<uint32_t>(encodings[i]));
}

}  // namespace rfb

#endif
