// What a handle knows of the server's pointer: the shape the server sent (Cursor and X Cursor
// pseudo-encodings) and the last position known, both kept past the end of the connection until
// the next one begins.
#ifndef VNCDRIVE_CLIENT_POINTER_H
#define VNCDRIVE_CLIENT_POINTER_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "decoders/cursor.h"

#define VNC_INTERNAL __attribute__((visibility("hidden")))

struct client_pointer {
    // Guards the shape; a leaf lock, never held while waiting for the server.
    std::mutex lock;
    bool has_shape = false;
    cursor_shape shape;
    // The last position as x << 16 | y (16 bits each, as on the wire), or -1 before any: read
    // without a lock by any thread.
    std::atomic<int64_t> position{-1};
};

// Forgets the shape and the position (a new connection begins, or the handle goes).
VNC_INTERNAL void pointer_forget(client_pointer &p);
// Keeps shape (whose pixels it takes over) in place of the one held.
VNC_INTERNAL void pointer_set_shape(client_pointer &p, const cursor_shape &shape);
VNC_INTERNAL void pointer_set_position(client_pointer &p, uint16_t x, uint16_t y);

#endif
