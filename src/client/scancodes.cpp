// The US keyboard table behind scancode typing. The codes are the PC keyboard's XT scan code set 1
// make codes (the keyboard controller's translated set, which QEMU's PS/2 keyboard takes): the
// main block row by row from Escape 0x01 to the space bar 0x39, F1-F10 0x3B-0x44, F11 0x57, F12
// 0x58, the keypad 0x47-0x53 (with NumLock's keysyms and the navigation ones of the same keys),
// and the keys added with the 101-key keyboard behind the 0xE0 prefix (the separate arrows and
// editing block, right Control and Alt, keypad Enter and '/', the logo (Super) and Menu keys, the
// media keys). The QEMU Extended Key Event encodes 0xE0 NN as 0x80 | NN; Print goes as 0x54 and
// Pause as 0xC6, as that message's description asks. Which keysym a key gives is the US layout's
// (the X server's "us" symbols): a character that needs Shift is marked so.
#include "client/scancodes.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "client/client.h"

namespace {

constexpr uint32_t E0 = 0x80;  // a 0xE0-prefixed code, as the message encodes it

struct entry {
    uint32_t keysym;
    uint8_t scancode;
    bool shift;
};

// Sorted by keysym (checked once below), searched by bisection.
constexpr auto TABLE = [] {
    std::array<entry, 200> t{};
    size_t n = 0;
    auto add = [&](uint32_t keysym, uint32_t code, bool shift = false) {
        t[n++] = entry{keysym, static_cast<uint8_t>(code), shift};
    };
    // The printable ASCII characters, in keysym order (Latin-1 keysyms are the characters).
    add(' ', 0x39);
    add('!', 0x02, true);
    add('"', 0x28, true);
    add('#', 0x04, true);
    add('$', 0x05, true);
    add('%', 0x06, true);
    add('&', 0x08, true);
    add('\'', 0x28);
    add('(', 0x0A, true);
    add(')', 0x0B, true);
    add('*', 0x09, true);
    add('+', 0x0D, true);
    add(',', 0x33);
    add('-', 0x0C);
    add('.', 0x34);
    add('/', 0x35);
    add('0', 0x0B);
    for (uint32_t d = 1; d <= 9; ++d) add('0' + d, 0x01 + d);  // 1 is 0x02 ... 9 is 0x0A
    add(':', 0x27, true);
    add(';', 0x27);
    add('<', 0x33, true);
    add('=', 0x0D);
    add('>', 0x34, true);
    add('?', 0x35, true);
    add('@', 0x03, true);
    // The letters' keys in alphabetical order.
    constexpr uint8_t LETTERS[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                     0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                     0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (uint32_t i = 0; i < 26; ++i) add('A' + i, LETTERS[i], true);
    add('[', 0x1A);
    add('\\', 0x2B);
    add(']', 0x1B);
    add('^', 0x07, true);
    add('_', 0x0C, true);
    add('`', 0x29);
    for (uint32_t i = 0; i < 26; ++i) add('a' + i, LETTERS[i]);
    add('{', 0x1A, true);
    add('|', 0x2B, true);
    add('}', 0x1B, true);
    add('~', 0x29, true);
    add(0xFE03, E0 | 0x38);   // ISO_Level3_Shift (AltGr): the right Alt
    add(0xFE20, 0x0F, true);  // ISO_Left_Tab: Shift+Tab
    add(0xFF08, 0x0E);        // BackSpace
    add(0xFF09, 0x0F);        // Tab
    add(0xFF0D, 0x1C);        // Return
    add(0xFF13, 0xC6);        // Pause
    add(0xFF14, 0x46);        // Scroll_Lock
    add(0xFF15, 0x54);        // Sys_Req
    add(0xFF1B, 0x01);        // Escape
    add(0xFF50, E0 | 0x47);   // Home
    add(0xFF51, E0 | 0x4B);   // Left
    add(0xFF52, E0 | 0x48);   // Up
    add(0xFF53, E0 | 0x4D);   // Right
    add(0xFF54, E0 | 0x50);   // Down
    add(0xFF55, E0 | 0x49);   // Prior (Page Up)
    add(0xFF56, E0 | 0x51);   // Next (Page Down)
    add(0xFF57, E0 | 0x4F);   // End
    add(0xFF61, 0x54);        // Print
    add(0xFF63, E0 | 0x52);   // Insert
    add(0xFF67, E0 | 0x5D);   // Menu
    add(0xFF7F, 0x45);        // Num_Lock
    add(0xFF8D, E0 | 0x1C);   // KP_Enter
    add(0xFF95, 0x47);        // KP_Home
    add(0xFF96, 0x4B);        // KP_Left
    add(0xFF97, 0x48);        // KP_Up
    add(0xFF98, 0x4D);        // KP_Right
    add(0xFF99, 0x50);        // KP_Down
    add(0xFF9A, 0x49);        // KP_Prior
    add(0xFF9B, 0x51);        // KP_Next
    add(0xFF9C, 0x4F);        // KP_End
    add(0xFF9D, 0x4C);        // KP_Begin
    add(0xFF9E, 0x52);        // KP_Insert
    add(0xFF9F, 0x53);        // KP_Delete
    add(0xFFAA, 0x37);        // KP_Multiply
    add(0xFFAB, 0x4E);        // KP_Add
    add(0xFFAD, 0x4A);        // KP_Subtract
    add(0xFFAE, 0x53);        // KP_Decimal
    add(0xFFAF, E0 | 0x35);   // KP_Divide
    constexpr uint8_t KEYPAD_DIGITS[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B,
                                           0x4C, 0x4D, 0x47, 0x48, 0x49};
    for (uint32_t i = 0; i < 10; ++i) add(0xFFB0 + i, KEYPAD_DIGITS[i]);  // KP_0 ... KP_9
    for (uint32_t i = 0; i < 10; ++i) add(0xFFBE + i, 0x3B + i);          // F1 ... F10
    add(0xFFC8, 0x57);                                                    // F11
    add(0xFFC9, 0x58);                                                    // F12
    add(0xFFE1, 0x2A);                                                    // Shift_L
    add(0xFFE2, 0x36);                                                    // Shift_R
    add(0xFFE3, 0x1D);                                                    // Control_L
    add(0xFFE4, E0 | 0x1D);                                               // Control_R
    add(0xFFE5, 0x3A);                                                    // Caps_Lock
    add(0xFFE9, 0x38);                                                    // Alt_L
    add(0xFFEA, E0 | 0x38);                                               // Alt_R
    add(0xFFEB, E0 | 0x5B);                                               // Super_L
    add(0xFFEC, E0 | 0x5C);                                               // Super_R
    add(0xFFFF, E0 | 0x53);                                               // Delete
    add(0x1008FF11, E0 | 0x2E);                                           // XF86AudioLowerVolume
    add(0x1008FF12, E0 | 0x20);                                           // XF86AudioMute
    add(0x1008FF13, E0 | 0x30);                                           // XF86AudioRaiseVolume
    add(0x1008FF14, E0 | 0x22);                                           // XF86AudioPlay
    add(0x1008FF15, E0 | 0x24);                                           // XF86AudioStop
    add(0x1008FF16, E0 | 0x10);                                           // XF86AudioPrev
    add(0x1008FF17, E0 | 0x19);                                           // XF86AudioNext
    struct sized {
        std::array<entry, 200> t;
        size_t n;
    };
    return sized{t, n};
}();

constexpr bool sorted() {
    for (size_t i = 1; i < TABLE.n; ++i)
        if (TABLE.t[i - 1].keysym >= TABLE.t[i].keysym) return false;
    return true;
}
static_assert(sorted(), "the scancode table must be sorted by keysym, without duplicates");

}  // namespace

us_key us_key_for(uint32_t keysym) {
    const entry *begin = TABLE.t.data(), *end = begin + TABLE.n;
    const entry *e = std::lower_bound(begin, end, keysym,
                                      [](const entry &a, uint32_t k) { return a.keysym < k; });
    if (e == end || e->keysym != keysym) return {0, false};
    return {e->scancode, e->shift};
}

extern "C" {

int32_t vnc_scancode_from_keysym(uint32_t keysym, int *shift) {
    const us_key k = us_key_for(keysym);
    if (k.scancode == 0) {
        char text[64];
        std::snprintf(text, sizeof text, "No scancode for keysym 0x%x", keysym);
        set_error(nullptr, text);
        return -1;
    }
    if (shift != nullptr) *shift = k.shift ? 1 : 0;
    return static_cast<int32_t>(k.scancode);
}

}  // extern "C"
