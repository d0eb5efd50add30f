// Clipboard text between its forms: the caller's UTF-8 with LF line ends, the Extended
// Clipboard's wire text (UTF-8, CR LF, a NUL after it), and the Latin-1 of the base protocol's
// cut text. Pure functions over bytes; they allocate through std::string (the callers catch).
#ifndef VNCDRIVE_CLIENT_CLIPBOARD_TEXT_H
#define VNCDRIVE_CLIENT_CLIPBOARD_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

#define VNC_INTERNAL __attribute__((visibility("hidden")))

// The length of the valid UTF-8 character at p (strict: no overlong forms, surrogates or values
// above U+10FFFF), its value in *code; 0 when p does not start one.
VNC_INTERNAL size_t utf8_char(const uint8_t *p, size_t n, uint32_t *code);
// The offset of the first byte that is not part of a valid character, or n.
VNC_INTERNAL size_t utf8_invalid_at(const char *text, size_t n);

// Wire text to the caller's form: up to the first NUL, CR LF as LF, and every byte that is not
// part of a valid character as U+FFFD.
VNC_INTERNAL std::string text_from_wire(const uint8_t *p, size_t n);
// The caller's valid UTF-8 to wire text: a LF not after a CR becomes CR LF, and a NUL follows.
VNC_INTERNAL std::string text_to_wire(const char *text, size_t n);

// One Latin-1 byte as UTF-8 in out: 1 or 2 bytes.
inline size_t latin1_as_utf8(uint8_t b, char out[2]) {
    if (b < 0x80) {
        out[0] = static_cast<char>(b);
        return 1;
    }
    out[0] = static_cast<char>(0xC0 | (b >> 6));
    out[1] = static_cast<char>(0x80 | (b & 0x3F));
    return 2;
}
// Latin-1 bytes as UTF-8, every byte its own character (a NUL included).
VNC_INTERNAL std::string latin1_to_utf8(const char *text, size_t n);
// Valid UTF-8 as Latin-1: characters above U+00FF become '?', counted in *replaced.
VNC_INTERNAL std::string utf8_to_latin1(const char *text, size_t n, size_t *replaced);

#endif
