// Key events as input.cpp sends them, shared with the key combinations: a KeyEvent, or a QEMU
// Extended Key Event when the key goes with its scancode.
#ifndef VNCDRIVE_CLIENT_KEY_EVENTS_H
#define VNCDRIVE_CLIENT_KEY_EVENTS_H

#include <cstdint>

#define VNC_INTERNAL __attribute__((visibility("hidden")))

struct vnc_client;

// One key as it is sent: scancode 0 sends a KeyEvent.
struct key_stroke {
    uint32_t keysym;
    uint32_t scancode;
};

// Sends the press or release and keeps the held keys; 0, or -1 when not connected or the send
// failed.
VNC_INTERNAL int send_key_stroke(vnc_client *client, key_stroke key, bool down);
// Whether this handle types with scancodes now: 1 yes, 0 no (keysyms), -1 when scancode typing
// is on but the server has not accepted scancodes (the text is set).
VNC_INTERNAL int scancode_typing(vnc_client *client);
// The stroke for a keysym while typing with scancodes (scancode 0 for one without a key); shift
// tells whether the key needs Shift held for that keysym.
VNC_INTERNAL key_stroke stroke_for(uint32_t keysym, bool *shift);

#endif
