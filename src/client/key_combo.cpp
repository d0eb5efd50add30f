// Key names and combinations: X keysym names through libxkbcommon, a few short aliases that people
// type (ctrl, esc, pgdn), single UTF-8 characters and 0x hex; "ctrl+shift+t" pressed in order and
// released in reverse.
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/clipboard_text.h"
#include "client/key_events.h"
#include "client/scancodes.h"

namespace {

constexpr uint32_t UNICODE_KEYSYM_BIT = 0x01000000;

struct alias {
    std::string_view name;  // lower case
    uint32_t keysym;
};

// Spellings that are no X keysym name (or name another key) but that users write.
constexpr std::array ALIASES = {
    alias{"shift", XKB_KEY_Shift_L},     alias{"ctrl", XKB_KEY_Control_L},
    alias{"control", XKB_KEY_Control_L}, alias{"alt", XKB_KEY_Alt_L},
    alias{"meta", XKB_KEY_Meta_L},       alias{"super", XKB_KEY_Super_L},
    alias{"win", XKB_KEY_Super_L},       alias{"altgr", XKB_KEY_ISO_Level3_Shift},
    alias{"enter", XKB_KEY_Return},      alias{"return", XKB_KEY_Return},
    alias{"tab", XKB_KEY_Tab},           alias{"esc", XKB_KEY_Escape},
    alias{"escape", XKB_KEY_Escape},     alias{"backspace", XKB_KEY_BackSpace},
    alias{"del", XKB_KEY_Delete},        alias{"delete", XKB_KEY_Delete},
    alias{"ins", XKB_KEY_Insert},        alias{"insert", XKB_KEY_Insert},
    alias{"pgup", XKB_KEY_Prior},        alias{"pageup", XKB_KEY_Prior},
    alias{"pgdn", XKB_KEY_Next},         alias{"pagedown", XKB_KEY_Next},
    alias{"space", XKB_KEY_space},       alias{"minus", XKB_KEY_minus},
    alias{"plus", XKB_KEY_plus},         alias{"capslock", XKB_KEY_Caps_Lock},
    alias{"numlock", XKB_KEY_Num_Lock},  alias{"scrolllock", XKB_KEY_Scroll_Lock},
};

bool is_modifier(uint32_t keysym) {
    return (keysym >= XKB_KEY_Shift_L && keysym <= XKB_KEY_Hyper_R && keysym != XKB_KEY_Caps_Lock &&
            keysym != XKB_KEY_Shift_Lock) ||
           keysym == XKB_KEY_ISO_Level3_Shift || keysym == XKB_KEY_ISO_Level5_Shift ||
           keysym == XKB_KEY_Mode_switch;
}

bool is_shift(uint32_t keysym) {
    return keysym == XKB_KEY_Shift_L || keysym == XKB_KEY_Shift_R;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The code point of text when it is exactly one UTF-8 character, else 0.
uint32_t single_character(std::string_view text) {
    uint32_t c = 0;
    const size_t n = utf8_char(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &c);
    return n != 0 && n == text.size() ? c : 0;
}

// The keysym of one name, or 0 when it names no key.
uint32_t keysym_of(std::string_view name) {
    if (name.empty()) return 0;
    if (uint32_t c = single_character(name); c != 0) {
        // Control characters have no key of their own that a name of one character could mean.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
        // As vnc_type_text sends them: Latin-1 is its own keysym, the rest the Unicode form.
        return c <= 0xFF ? c : (UNICODE_KEYSYM_BIT | c);
    }
    const std::string l = lower(name);
    for (const alias &a : ALIASES)
        if (a.name == l) return a.keysym;
    if (l.size() > 2 && l.compare(0, 2, "0x") == 0) {
        uint32_t value = 0;
        auto [end, ec] = std::from_chars(l.data() + 2, l.data() + l.size(), value, 16);
        return ec == std::errc() && end == l.data() + l.size() ? value : 0;
    }
    const std::string exact(name);
    xkb_keysym_t ks = xkb_keysym_from_name(exact.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (ks == XKB_KEY_NoSymbol)
        ks = xkb_keysym_from_name(exact.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    return ks;
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    out.append(text);
    out += '\'';
    return out;
}

// The keysyms of a combination, modifiers first; false with the error text set.
bool parse_combo(vnc_client *client, std::string_view text, std::vector<uint32_t> &keys) {
    std::vector<std::string_view> names;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        const bool separator = i < text.size() && (text[i] == '-' || text[i] == '+');
        if (i < text.size() && !separator) continue;
        if (separator && i == start && i + 1 == text.size()) {
            names.push_back(text.substr(i, 1));  // "ctrl+-": the last '-' is the key itself
            break;
        }
        if (i == start) {
            set_error(client, ("empty key name in " + quoted(text)).c_str());
            return false;
        }
        names.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    keys.clear();
    bool shifted = false;
    for (size_t i = 0; i < names.size(); ++i) {
        uint32_t ks = keysym_of(names[i]);
        if (ks == 0) {
            set_error(client, ("unknown key " + quoted(names[i]) + " in " + quoted(text)).c_str());
            return false;
        }
        const bool last = i + 1 == names.size();
        if (!last && !is_modifier(ks)) {
            set_error(client, (quoted(names[i]) + " in " + quoted(text) +
                               " is not a modifier; only the last key of a combination may be an "
                               "ordinary key")
                                  .c_str());
            return false;
        }
        shifted = shifted || (!last && is_shift(ks));
        // With Shift held the key gives its upper-case keysym; sending that one leaves no server
        // to guess the level from a Shift it may apply or drop.
        if (last && shifted) ks = xkb_keysym_to_upper(ks);
        keys.push_back(ks);
    }
    return true;
}

// Presses and releases a checked combination (client NULL: only checks it).
int32_t send_combo(vnc_client *client, const char *combo) {
    std::vector<uint32_t> keys;
    if (!parse_combo(client, combo, keys)) return -1;
    if (client == nullptr) return 0;  // checked only
    const int scancodes = scancode_typing(client);
    if (scancodes < 0) return -1;
    std::vector<key_stroke> strokes;
    bool shift_held = false;
    for (size_t i = 0; i < keys.size(); ++i) {
        bool shift = false;
        const key_stroke key =
            scancodes == 1 ? stroke_for(keys[i], &shift) : key_stroke{keys[i], 0};
        // A key whose keysym needs Shift on the layout gets it, unless the combination holds it.
        if (shift && !shift_held && i + 1 == keys.size())
            strokes.push_back({KEYSYM_SHIFT_L, SCANCODE_SHIFT_L});
        strokes.push_back(key);
        shift_held = shift_held || is_shift(keys[i]);
    }
    size_t pressed = 0;
    for (; pressed < strokes.size(); ++pressed)
        if (send_key_stroke(client, strokes[pressed], true) != 0) break;
    bool ok = pressed == strokes.size();
    // Whatever was pressed is released, in reverse order, also after a failed press.
    while (pressed > 0)
        if (send_key_stroke(client, strokes[--pressed], false) != 0) ok = false;
    if (!ok) {
        // Only the process-wide text: the handle's own keeps why the connection failed.
        set_error(nullptr, "Failed to send the key combination");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int32_t vnc_keysym_from_name(const char *name) {
    if (name == nullptr) {
        set_error(nullptr, "no key name given");
        return -1;
    }
    try {
        uint32_t ks = keysym_of(name);
        if (ks == 0 || ks > 0x7FFFFFFF) {
            set_error(nullptr, ("unknown key " + quoted(name)).c_str());
            return -1;
        }
        return static_cast<int32_t>(ks);
    } catch (const std::bad_alloc &) {
        set_error(nullptr, "Out of memory");
        return -1;
    }
}

int32_t vnc_send_key_combo(vnc_client *client, const char *combo) {
    if (combo == nullptr) {
        set_error(client, "no key combination given");
        return -1;
    }
    try {
        return send_combo(client, combo);
    } catch (const std::bad_alloc &) {
        // Nothing is left pressed: the names are checked and the strokes listed before a key is
        // sent, and sending allocates nothing.
        set_error(client, "Out of memory");
        return -1;
    }
}

}  // extern "C"
