// The keys a handle has pressed and not released, so that a disconnect releases them.
#ifndef VNCDRIVE_CLIENT_KEYBOARD_H
#define VNCDRIVE_CLIENT_KEYBOARD_H

#include <cstdint>

constexpr int VNC_MAX_HELD_KEYS = 32;

// Guarded by the connection's send_lock: a key is held once its press was sent. A key pressed
// with a scancode (QEMU Extended Key Event) is that scancode's key, whichever keysym went with
// it, and is released in the same form; one pressed as a KeyEvent has scancode 0.
struct keyboard {
    uint32_t held[VNC_MAX_HELD_KEYS] = {};
    uint32_t held_scancode[VNC_MAX_HELD_KEYS] = {};
    int32_t count = 0;

    void remember_press(uint32_t keysym, uint32_t scancode = 0) {
        for (int i = 0; i < count; ++i)
            if (same_key(i, keysym, scancode)) return;
        if (count < VNC_MAX_HELD_KEYS) {
            held[count] = keysym;
            held_scancode[count++] = scancode;
        }
    }
    void forget_press(uint32_t keysym, uint32_t scancode = 0) {
        for (int i = 0; i < count; ++i) {
            if (same_key(i, keysym, scancode)) {
                --count;
                held[i] = held[count];
                held_scancode[i] = held_scancode[count];
                return;
            }
        }
    }

   private:
    bool same_key(int i, uint32_t keysym, uint32_t scancode) const {
        return scancode != 0 ? held_scancode[i] == scancode
                             : held_scancode[i] == 0 && held[i] == keysym;
    }
};

inline bool is_modifier_keysym(uint32_t keysym) {
    return (keysym >= 0xFF7D && keysym <= 0xFF85) || (keysym >= 0xFFE1 && keysym <= 0xFFE4) ||
           (keysym >= 0xFFE7 && keysym <= 0xFFEC);
}

#endif
