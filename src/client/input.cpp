// Keyboard and pointer input: PointerEvent, KeyEvent and QEMU Extended Key Event, the held-key set
// and typing UTF-8 text.
#include <cstring>

#include "client/client.h"
#include "client/key_events.h"
#include "client/scancodes.h"
#include "rfb/protocol.h"

namespace {

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Decodes one UTF-8 character at text; returns its length in bytes, or 0 when invalid.
int decode_utf8(const unsigned char *text, uint32_t *code) {
    unsigned char b0 = text[0];
    int length;
    uint32_t value;
    if (b0 < 0x80) {
        *code = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        value = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        value = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        value = b0 & 0x07;
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        // The terminating NUL is not a continuation byte, so a cut-short sequence stops here.
        if (!is_continuation(text[i])) return 0;
        value = (value << 6) | (text[i] & 0x3F);
    }
    *code = value;
    return length;
}

uint32_t keysym_for(uint32_t code) {
    switch (code) {
        case 0x08:
            return 0xFF08;
        case 0x09:
            return 0xFF09;
        case 0x0A:
            return 0xFF0D;
        default:
            break;
    }
    if ((code >= 0x20 && code <= 0x7E) || (code >= 0xA0 && code <= 0xFF)) return code;
    return 0x01000000u | code;
}

constexpr const char *SCANCODES_REFUSED = "Server has not accepted scancodes";

bool scancodes_accepted(const vnc_client *client) {
    return (client->conn.server_features.load() & VNC_FEATURE_QEMU_KEYS) != 0;
}

// Writes one key event with send_lock held: a QEMU key event when it has a scancode.
int put_key_event_locked(vnc_client *client, key_stroke key, bool down) {
    if (key.scancode != 0) {
        uint8_t msg[rfb::QEMU_KEY_EVENT_SIZE];
        rfb::make_qemu_key_event(msg, key.keysym, key.scancode, down);
        return client_write_locked(client, msg, sizeof msg);
    }
    uint8_t msg[rfb::KEY_EVENT_SIZE];
    rfb::make_key_event(msg, key.keysym, down);
    return client_write_locked(client, msg, sizeof msg);
}

// Sends one key event with send_lock held, and keeps the held keys.
int write_key_locked(vnc_client *client, key_stroke key, bool down) {
    if (put_key_event_locked(client, key, down) != 0) return -1;
    if (down)
        client->keys.remember_press(key.keysym, key.scancode);
    else
        client->keys.forget_press(key.keysym, key.scancode);
    return 0;
}

// Presses and releases one character's key, with Shift around it when the layout needs it.
int type_stroke(vnc_client *client, uint32_t keysym, bool scancodes) {
    bool shift = false;
    const key_stroke key = scancodes ? stroke_for(keysym, &shift) : key_stroke{keysym, 0};
    const key_stroke shift_key{KEYSYM_SHIFT_L, SCANCODE_SHIFT_L};
    if (shift && send_key_stroke(client, shift_key, true) != 0) return -1;
    int r = send_key_stroke(client, key, true);
    if (r == 0) r = send_key_stroke(client, key, false);
    // Shift goes up also after a failed press, as far as the connection lets it.
    if (shift && send_key_stroke(client, shift_key, false) != 0) r = -1;
    return r;
}

}  // namespace

int send_key_stroke(vnc_client *client, key_stroke key, bool down) {
    if (!client_connected(client)) return -1;
    std::lock_guard<std::mutex> guard(client->conn.send_lock);
    return write_key_locked(client, key, down);
}

int scancode_typing(vnc_client *client) {
    if (client->settings.scancode_typing.load() == 0) return 0;
    if (scancodes_accepted(client)) return 1;
    set_error(client, SCANCODES_REFUSED);
    return -1;
}

key_stroke stroke_for(uint32_t keysym, bool *shift) {
    const us_key k = us_key_for(keysym);
    *shift = k.scancode != 0 && k.shift;
    return {keysym, k.scancode};
}

extern "C" {

int32_t vnc_send_pointer(vnc_client *client, int x, int y, int buttons) {
    if (!client_connected(client)) return -1;
    uint8_t msg[rfb::POINTER_EVENT_SIZE];
    rfb::make_pointer_event(msg, static_cast<uint8_t>(buttons), static_cast<uint16_t>(x),
                            static_cast<uint16_t>(y));
    std::lock_guard<std::mutex> guard(client->conn.send_lock);
    if (client_write_locked(client, msg, sizeof msg) != 0) return -1;
    // Under the send lock, so that the position kept is the one the server got last.
    pointer_set_position(client->pointer, static_cast<uint16_t>(x), static_cast<uint16_t>(y));
    return 0;
}

int32_t vnc_send_key(vnc_client *client, uint32_t keysym, int down) {
    return send_key_stroke(client, {keysym, 0}, down != 0);
}

int32_t vnc_send_key_scancode(vnc_client *client, uint32_t keysym, uint32_t scancode, int down) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    if (scancode == 0 || scancode > 0xFF) {
        set_error(client, "Invalid scancode");
        return -1;
    }
    if (!client_connected(client)) {
        set_error(client, "Not connected");
        return -1;
    }
    if (!scancodes_accepted(client)) {
        set_error(client, SCANCODES_REFUSED);
        return -1;
    }
    return send_key_stroke(client, {keysym, scancode}, down != 0);
}

int32_t vnc_set_scancode_typing(vnc_client *client, int on) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    client->settings.scancode_typing = on != 0 ? 1 : 0;
    return 0;
}

int32_t vnc_release_all_keys(vnc_client *client) {
    if (client == nullptr) return -1;
    std::lock_guard<std::mutex> guard(client->conn.send_lock);
    if (!client_connected(client) || client->keys.count == 0) return 0;
    int sent = 0;
    // Ordinary keys first, modifiers last, so no shortcut fires on the way out.
    for (int pass = 0; pass < 2; ++pass) {
        const bool modifiers = pass == 1;
        for (int i = 0; i < client->keys.count; ++i) {
            if (is_modifier_keysym(client->keys.held[i]) != modifiers) continue;
            put_key_event_locked(client, {client->keys.held[i], client->keys.held_scancode[i]},
                                 false);
            ++sent;
        }
    }
    client->keys.count = 0;
    return sent;
}

int32_t vnc_type_text(vnc_client *client, const char *text) {
    if (text == nullptr || !client_connected(client)) return -1;
    const int scancodes = scancode_typing(client);
    if (scancodes < 0) return -1;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    int32_t typed = 0;
    while (*p != 0) {
        uint32_t code;
        int length = decode_utf8(p, &code);
        if (length == 0) {
            set_error(client, "Invalid UTF-8 in vnc_type_text");
            return -1;
        }
        if (type_stroke(client, keysym_for(code), scancodes == 1) != 0) return -1;
        ++typed;
        p += length;
    }
    return typed;
}

}  // extern "C"
