// The keys a handle has pressed and not released, so that a disconnect releases them.
#ifndef VNCDRIVE_CLIENT_KEYBOARD_H
#define VNCDRIVE_CLIENT_KEYBOARD_H

#include <cstdint>

constexpr int VNC_MAX_HELD_KEYS = 32;

// Guarded by the connection's send_lock: a key is held once its press was sent.
struct keyboard {
    uint32_t held[VNC_MAX_HELD_KEYS] = {};
    int32_t count = 0;

    void remember_press(uint32_t keysym) {
        for (int i = 0; i < count; ++i)
            if (held[i] == keysym) return;
        if (count < VNC_MAX_HELD_KEYS) held[count++] = keysym;
    }
    void forget_press(uint32_t keysym) {
        for (int i = 0; i < count; ++i) {
            if (held[i] == keysym) {
                held[i] = held[--count];
                return;
            }
        }
    }
};

inline bool is_modifier_keysym(uint32_t keysym) {
    return (keysym >= 0xFF7D && keysym <= 0xFF85) || (keysym >= 0xFFE1 && keysym <= 0xFFE4) ||
           (keysym >= 0xFFE7 && keysym <= 0xFFEC);
}

#endif
