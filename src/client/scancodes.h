// Keysyms to XT scancodes (scan code set 1) of a US PC keyboard, as QEMU Extended Key Events carry
// them: a one-byte make code as it is, a 0xE0-prefixed one as 0x80 | its second byte.
#ifndef VNCDRIVE_CLIENT_SCANCODES_H
#define VNCDRIVE_CLIENT_SCANCODES_H

#include <cstdint>

#define VNC_INTERNAL __attribute__((visibility("hidden")))

struct us_key {
    uint32_t scancode;  // 0: the keysym has no key on the layout
    bool shift;         // the keysym needs Shift held
};

VNC_INTERNAL us_key us_key_for(uint32_t keysym);

constexpr uint32_t SCANCODE_SHIFT_L = 0x2A;
constexpr uint32_t KEYSYM_SHIFT_L = 0xFFE1;

#endif
