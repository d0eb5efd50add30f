// Key combinations such as ctrl-alt-del, ctrl+shift+t, shift-a, enter or f1, turned into keysyms.
#ifndef VNCDRIVE_TOOL_KEYS_H
#define VNCDRIVE_TOOL_KEYS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// The modifiers in the order written, then the one key they apply to.
struct key_combo {
    std::vector<uint32_t> modifiers;
    uint32_t key = 0;
};

// Keysym of one key name (case-insensitive: "enter", "F5", "pgup", "ctrl"), of one character
// ("a", "A", "é") or of a hexadecimal keysym ("0xff0d"). Returns false for an unknown name.
bool keysym_for_name(std::string_view name, uint32_t &keysym);

// Names are joined with '-' or '+'; every name but the last must be a modifier. A lone '-' or '+'
// at the end is the key itself ("ctrl+-").
bool parse_key_combo(std::string_view text, key_combo &out, std::string &error);

// The key events of a combination in sending order: modifiers pressed first and released last.
struct key_event {
    uint32_t keysym;
    bool down;
};
std::vector<key_event> combo_events(const key_combo &combo);

}  // namespace tool

#endif
