// UTF-8 and Latin-1: the terminal speaks UTF-8, the RFB clipboard carries Latin-1.
#ifndef VNCDRIVE_TOOL_TEXT_H
#define VNCDRIVE_TOOL_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// Decodes the first character of text (strict UTF-8: no overlong forms, surrogates or values
// above U+10FFFF). Returns false when text does not start with a valid character.
bool decode_utf8(std::string_view text, uint32_t &code_point, size_t &length);

// The offset of the first byte where decode_utf8 finds no valid character, or
// std::string_view::npos when all of text is valid UTF-8.
size_t invalid_utf8_at(std::string_view text);

// Converts UTF-8 to Latin-1. Fails with a message naming the first character that is not valid
// UTF-8 or lies outside Latin-1 (above U+00FF).
bool utf8_to_latin1(std::string_view utf8, std::string &latin1, std::string &error);

std::string latin1_to_utf8(std::string_view latin1);

// text in single quotes, for messages.
std::string quoted(std::string_view text);

// Cuts text into its characters by their lead bytes, without judging them: a stray byte becomes a
// piece of its own, so the library still sees and reports it.
std::vector<std::string_view> split_characters(std::string_view utf8);

// Turns the escapes \n \r \t \e (Escape) \\ \" \' and \xHH of text into their characters.
// Fails with a message for any other backslash sequence.
bool decode_escapes(std::string_view text, std::string &out, std::string &error);

// Text to type, cut where a character needs a key of its own: \r is Return, ESC is Escape and
// DEL is Delete (the library's typing would send them as Unicode characters). With
// per_character every character is a piece.
struct typing_piece {
    std::string text;     // UTF-8 for vnc_type_text, or empty
    uint32_t keysym = 0;  // the key to press instead, when text is empty
};
std::vector<typing_piece> typing_pieces(std::string_view utf8, bool per_character);

}  // namespace tool

#endif
