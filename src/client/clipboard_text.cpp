/*
 * Converts clipboard text between UTF-8, the extension's wire form and Latin-1. Validation,
 * reading wire text and the conversion to Latin-1 step through the input by the length utf8_char
 * returns, and each decides for itself what its 0 means: stop, replace or count as lost. The
 * functions share no state.
 */
#include "client/clipboard_text.h"

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

size_t utf8_char(const uint8_t *p, size_t n, uint32_t *code) {
    if (n == 0) return 0;
    const uint8_t b0 = p[0];
    size_t len;
    uint32_t c;
    if (b0 < 0x80) {
        *code = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to p[len - 1]; a character cut off by the end of
    // the input is thus invalid.
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    // Indexed by len: the smallest value that needs that many bytes. C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    static constexpr uint32_t MIN_VALUE[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < MIN_VALUE[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *code = c;
    return len;
}

size_t utf8_invalid_at(const char *text, size_t n) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    size_t i = 0;
    uint32_t c;
    while (i < n) {
        size_t len = utf8_char(p + i, n - i, &c);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

std::string text_from_wire(const uint8_t *p, size_t n) {
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n && p[i] != 0) {
        if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') {
            out += '\n';
            i += 2;
            continue;
        }
        uint32_t c;
        size_t len = utf8_char(p + i, n - i, &c);
        if (len == 0) {
            out += REPLACEMENT;
            // Skips one byte only, so a valid character right after a broken one survives: E2 82
            // 41 gives two U+FFFD, then "A".
            ++i;
        } else {
            out.append(reinterpret_cast<const char *>(p + i), len);
            i += len;
        }
    }
    return out;
}

std::string text_to_wire(const char *text, size_t n) {
    std::string out;
    out.reserve(n + n / 16 + 1);
    for (size_t i = 0; i < n; ++i) {
        // "a\nb\r\n" becomes "a\r\nb\r\n": the second LF already has its CR.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    // Counted in size(), so send_extended compares the server's limit with the length including
    // this NUL.
    out += '\0';
    return out;
}

std::string latin1_to_utf8(const char *text, size_t n) {
    std::string out;
    out.reserve(n + n / 8);
    char utf8[2];
    for (size_t i = 0; i < n; ++i)
        out.append(utf8, latin1_as_utf8(static_cast<uint8_t>(text[i]), utf8));
    return out;
}

std::string utf8_to_latin1(const char *text, size_t n, size_t *replaced) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    std::string out;
    out.reserve(n);
    size_t lost = 0;
    for (size_t i = 0; i < n;) {
        uint32_t c = '?';
        size_t len = utf8_char(p + i, n - i, &c);
        // 0x100 is just past Latin-1, so a bad byte takes the '?' branch and is counted.
        if (len == 0) len = 1, c = 0x100;  // not reached for valid input
        if (c > 0xFF) {
            out += '?';
            ++lost;
        } else {
            out += static_cast<char>(c);
        }
        i += len;
    }
    if (replaced != nullptr) *replaced = lost;
    return out;
}
