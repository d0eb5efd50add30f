/*
 * Checks and converts text between UTF-8 and Latin-1, expands backslash escapes, and cuts text
 * into pieces for typing. Strict checking rests on decode_utf8, which the validity scan and the
 * Latin-1 conversion call once per character, moving on by the length it returns. Cutting into
 * pieces is lenient instead and looks only at lead and continuation bytes, so malformed input
 * passes through it unchanged. The functions share no state, and those that can fail return false
 * and write their result only on success.
 */
#include "text.h"

#include <cstdio>

namespace tool {
namespace {

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Returns 0 for a byte that cannot start a character, such as a continuation byte (0x80 to 0xBF)
// or 0xF8 and above. Overlong leads such as 0xC0 still get a length here; decode_utf8 rejects them
// later by value.
size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

std::string code_point_name(uint32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

}  // namespace

bool decode_utf8(std::string_view text, uint32_t &code_point, size_t &length) {
    if (text.empty()) return false;
    auto b0 = static_cast<unsigned char>(text[0]);
    size_t n = sequence_length(b0);
    // This check must come before the loop, which reads text[1] to text[n - 1] without testing
    // bounds.
    if (n == 0 || n > text.size()) return false;
    // Both tables are indexed by sequence length, so entry 0 is never used. For C3 A9, n is 2: C3
    // & 1F gives 3, then (3 << 6) | 29 gives E9.
    static constexpr unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static constexpr uint32_t MIN_VALUE[] = {0, 0, 0x80, 0x800, 0x10000};
    uint32_t c = b0 & LEAD_MASK[n];
    for (size_t i = 1; i < n; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (!is_continuation(b)) return false;
        c = (c << 6) | (b & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, which is below the 0x80 that two
    // bytes must reach.
    if (c < MIN_VALUE[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    code_point = c;
    length = n;
    return true;
}

size_t invalid_utf8_at(std::string_view text) {
    uint32_t ignored = 0;
    size_t length = 0;
    // The step is safe from stalling because a successful decode sets length to at least 1.
    for (size_t i = 0; i < text.size(); i += length)
        if (!decode_utf8(text.substr(i), ignored, length)) return i;
    return std::string_view::npos;
}

bool utf8_to_latin1(std::string_view utf8, std::string &latin1, std::string &error) {
    std::string out;
    out.reserve(utf8.size());
    size_t characters = 0;
    for (size_t i = 0; i < utf8.size(); ++characters) {
        uint32_t c = 0;
        size_t n = 0;
        if (!decode_utf8(utf8.substr(i), c, n)) {
            // Byte and character positions in the messages count from 1, while i and characters
            // count from 0.
            error = "the text is not valid UTF-8 (byte " + std::to_string(i + 1) + ")";
            return false;
        }
        if (c > 0xFF) {
            error = "character " + code_point_name(c) + " ('" + std::string(utf8.substr(i, n)) +
                    "', character " + std::to_string(characters + 1) +
                    ") is outside Latin-1, which is all that the RFB clipboard can carry";
            return false;
        }
        out.push_back(static_cast<char>(c));
        i += n;
    }
    // Assigned only once the whole text has converted, so a failure leaves the caller's latin1 as
    // it was.
    latin1 = std::move(out);
    return true;
}

std::string latin1_to_utf8(std::string_view latin1) {
    std::string out;
    // A Latin-1 byte needs at most two bytes in UTF-8, so this reservation is enough for any
    // input.
    out.reserve(latin1.size() * 2);
    for (char ch : latin1) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // The top two bits go into the lead byte and the low six into the continuation byte:
            // E9 becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string quoted(std::string_view text) {
    // Appended piece by piece: "'" + std::string(...) trips a false -Wrestrict in GCC 12 at -O3.
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out.append(text);
    out += '\'';
    return out;
}

// The pieces are views into the caller's buffer, which must outlive them. Joined in order they
// give back exactly the input.
std::vector<std::string_view> split_characters(std::string_view utf8) {
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < utf8.size()) {
        size_t n = sequence_length(static_cast<unsigned char>(utf8[i]));
        if (n == 0) n = 1;
        size_t take = 1;
        // Stops early at a byte that is not a continuation, so a truncated character does not
        // swallow its neighbour: E2 82 41 gives the pieces E2 82 and 41.
        while (take < n && i + take < utf8.size() &&
               is_continuation(static_cast<unsigned char>(utf8[i + take])))
            ++take;
        pieces.push_back(utf8.substr(i, take));
        i += take;
    }
    return pieces;
}

bool decode_escapes(std::string_view text, std::string &out, std::string &error) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            result += text[i];
            continue;
        }
        char next = i + 1 < text.size() ? text[i + 1] : '\0';
        ++i;
        switch (next) {
            case 'n':
                result += '\n';
                break;
            case 'r':
                result += '\r';
                break;
            case 't':
                result += '\t';
                break;
            case 'e':
                result += '\x1B';
                break;
            case '\\':
                result += '\\';
                break;
            case '"':
                result += '"';
                break;
            case '\'':
                result += '\'';
                break;
            case 'x': {
                auto hex = [](char c) {
                    return c >= '0' && c <= '9'   ? c - '0'
                           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
                };
                int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
                int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    error = "'\\x' in the text wants two hexadecimal digits";
                    return false;
                }
                // This adds one raw byte, not a code point: \xE9 yields the single byte E9, so the
                // result need not be valid UTF-8.
                result += static_cast<char>(hi * 16 + lo);
                // i stands on the x here; this moves it to the second digit, and the loop's own
                // increment then steps past it.
                i += 2;
                break;
            }
            default:
                error = next == '\0'
                            ? std::string("the text ends in a lone backslash")
                            : "unknown escape '\\" + std::string(1, next) + "' in the text";
                error += " (write \\\\ for a backslash, or use --raw)";
                return false;
        }
    }
    out = std::move(result);
    return true;
}

std::vector<typing_piece> typing_pieces(std::string_view utf8, bool per_character) {
    constexpr uint32_t XK_RETURN = 0xFF0D, XK_ESCAPE = 0xFF1B, XK_DELETE = 0xFFFF;
    std::vector<typing_piece> pieces;
    for (std::string_view c : split_characters(utf8)) {
        uint32_t key = c == "\r"     ? XK_RETURN
                       : c == "\x1B" ? XK_ESCAPE
                       : c == "\x7F" ? XK_DELETE
                                     : 0;
        if (key != 0) {
            pieces.push_back({"", key});
        } else if (per_character || pieces.empty() || pieces.back().text.empty()) {
            // An empty text in the last piece marks it as a key, so text after a key starts a new
            // piece. Without per_character, a, b, \r, c becomes "ab", Return, "c".
            pieces.push_back({std::string(c), 0});
        } else {
            pieces.back().text.append(c);
        }
    }
    return pieces;
}

}  // namespace tool
