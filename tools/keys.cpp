/*
 * Turns key names and combinations written as text into X keysyms, and those into the press and
 * release events that type them. parse_key_combo splits the text at its separators, resolves the
 * names through keysym_for_name and lets only modifiers stand before the last one; combo_events
 * then spreads the result into events. Names are matched against one constant table regardless of
 * case, while single characters keep theirs, so "A" and "a" give different keysyms. No state is
 * kept between calls.
 */
#include "keys.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "text.h"

namespace tool {
namespace {

// One row of NAMED_KEYS. The name must be in lower case: find_named compares it with lower-cased
// input, so a capital letter here would never match.
struct named_key {
    std::string_view name;
    uint32_t keysym;
    bool modifier;
};

constexpr uint32_t XK_SHIFT_L = 0xFFE1;
constexpr uint32_t XK_CONTROL_L = 0xFFE3;
constexpr uint32_t XK_META_L = 0xFFE7;
constexpr uint32_t XK_ALT_L = 0xFFE9;
constexpr uint32_t XK_SUPER_L = 0xFFEB;
constexpr uint32_t XK_ISO_LEVEL3_SHIFT = 0xFE03;  // AltGr
constexpr uint32_t XK_F1 = 0xFFBE;
// Function keys take consecutive keysyms from XK_F1 on: f35 is 0xFFBE + 34 = 0xFFE0, and one more
// would run into XK_SHIFT_L.
constexpr int MAX_FUNCTION_KEY = 35;
// Keysyms above U+00FF carry the Unicode code point with this bit set.
constexpr uint32_t UNICODE_KEYSYM_BIT = 0x01000000;

constexpr std::array NAMED_KEYS = {
    named_key{"shift", XK_SHIFT_L, true},     named_key{"ctrl", XK_CONTROL_L, true},
    named_key{"control", XK_CONTROL_L, true}, named_key{"alt", XK_ALT_L, true},
    named_key{"meta", XK_META_L, true},       named_key{"super", XK_SUPER_L, true},
    named_key{"win", XK_SUPER_L, true},       named_key{"altgr", XK_ISO_LEVEL3_SHIFT, true},
    named_key{"enter", 0xFF0D, false},        named_key{"return", 0xFF0D, false},
    named_key{"tab", 0xFF09, false},          named_key{"esc", 0xFF1B, false},
    named_key{"escape", 0xFF1B, false},       named_key{"backspace", 0xFF08, false},
    named_key{"del", 0xFFFF, false},          named_key{"delete", 0xFFFF, false},
    named_key{"ins", 0xFF63, false},          named_key{"insert", 0xFF63, false},
    named_key{"home", 0xFF50, false},         named_key{"end", 0xFF57, false},
    named_key{"pgup", 0xFF55, false},         named_key{"pageup", 0xFF55, false},
    named_key{"pgdn", 0xFF56, false},         named_key{"pagedown", 0xFF56, false},
    named_key{"left", 0xFF51, false},         named_key{"up", 0xFF52, false},
    named_key{"right", 0xFF53, false},        named_key{"down", 0xFF54, false},
    named_key{"space", 0x20, false},          named_key{"minus", 0x2D, false},
    named_key{"plus", 0x2B, false},           named_key{"print", 0xFF61, false},
    named_key{"pause", 0xFF13, false},        named_key{"menu", 0xFF67, false},
    named_key{"capslock", 0xFFE5, false},     named_key{"numlock", 0xFF7F, false},
    named_key{"scrolllock", 0xFF14, false},
};

std::string lower(std::string_view s) {
    std::string out(s);
    // Bytes of 0x80 and above may be negative as char, and tolower is undefined for those, hence
    // the cast.
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

const named_key *find_named(std::string_view name) {
    std::string l = lower(name);
    auto it = std::find_if(NAMED_KEYS.begin(), NAMED_KEYS.end(),
                           [&](const named_key &k) { return k.name == l; });
    return it == NAMED_KEYS.end() ? nullptr : &*it;
}

bool is_separator(char c) {
    return c == '-' || c == '+';
}

}  // namespace

bool keysym_for_name(std::string_view name, uint32_t &keysym) {
    if (name.empty()) return false;
    if (const named_key *k = find_named(name)) {
        keysym = k->keysym;
        return true;
    }
    std::string l = lower(name);
    // A lone "f" is too short for this branch and is taken as a character below. Asking for a
    // digit keeps out "f-1", whose sign from_chars would accept.
    if (l.size() >= 2 && l[0] == 'f' && std::isdigit(static_cast<unsigned char>(l[1]))) {
        int n = 0;
        auto [end, ec] = std::from_chars(l.data() + 1, l.data() + l.size(), n);
        if (ec == std::errc() && end == l.data() + l.size() && n >= 1 && n <= MAX_FUNCTION_KEY) {
            keysym = XK_F1 + static_cast<uint32_t>(n - 1);
            return true;
        }
        return false;
    }
    // At most eight digits may follow 0x, so the number fits 32 bits. It is parsed straight into
    // keysym, which is to be used only when the result is true.
    if (l.size() > 2 && l.size() <= 10 && l[0] == '0' && l[1] == 'x') {
        auto [end, ec] = std::from_chars(l.data() + 2, l.data() + l.size(), keysym, 16);
        return ec == std::errc() && end == l.data() + l.size();
    }
    // One character: Latin-1 characters are their own keysym, others carry the Unicode bit.
    uint32_t code_point = 0;
    size_t length = 0;
    // The character has to fill the whole name, so "ab" is refused here.
    if (!decode_utf8(name, code_point, length) || length != name.size()) return false;
    if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) return false;
    // é (U+00E9) stays 0xE9, while € (U+20AC) becomes 0x010020AC.
    keysym = code_point <= 0xFF ? code_point : (UNICODE_KEYSYM_BIT | code_point);
    return true;
}

bool parse_key_combo(std::string_view text, key_combo &out, std::string &error) {
    std::vector<std::string_view> names;
    size_t start = 0;
    // Runs one step past the end so that the last name is closed like the others; for "ctrl-" that
    // step finds an empty name and fails.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !is_separator(text[i])) continue;
        // In "ctrl+-" the "+" closes "ctrl" and moves start to 5; the "-" at 5 is the last
        // character and becomes the key.
        if (i < text.size() && i == start && i + 1 == text.size()) {
            // An empty name before the last character: that character is the key itself.
            names.push_back(text.substr(i, 1));
            break;
        }
        if (i == start) {
            error = "empty key name in '" + std::string(text) + "'";
            return false;
        }
        names.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    // Filled apart from out, which keeps its old value when a name is refused.
    key_combo combo;
    for (size_t i = 0; i < names.size(); ++i) {
        uint32_t keysym = 0;
        if (!keysym_for_name(names[i], keysym)) {
            error = "unknown key '" + std::string(names[i]) + "' in '" + std::string(text) + "'";
            return false;
        }
        // The last name may itself be a modifier: "ctrl" alone gives no modifiers and Control as
        // the key.
        if (i + 1 == names.size()) {
            combo.key = keysym;
            break;
        }
        // A keysym does not tell whether its name is a modifier, so the table is asked again.
        // "0xffe3" equals Control's keysym but has no row, and is refused in this place.
        const named_key *k = find_named(names[i]);
        if (k == nullptr || !k->modifier) {
            error = quoted(names[i]) + " in " + quoted(text) +
                    " is not a modifier; only the last key of a combination may be an "
                    "ordinary key";
            return false;
        }
        combo.modifiers.push_back(keysym);
    }
    out = combo;
    return true;
}

std::vector<key_event> combo_events(const key_combo &combo) {
    std::vector<key_event> events;
    for (uint32_t m : combo.modifiers) events.push_back({m, true});
    events.push_back({combo.key, true});
    events.push_back({combo.key, false});
    // Releasing in reverse nests the keys: ctrl-alt-del gives ctrl, alt, del down, then del, alt,
    // ctrl up.
    for (auto it = combo.modifiers.rbegin(); it != combo.modifiers.rend(); ++it)
        events.push_back({*it, false});
    return events;
}

}  // namespace tool
