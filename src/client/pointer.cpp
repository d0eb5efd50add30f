// The pointer's shape and last known position, and the calls that read them.
#include "client/pointer.h"

#include <cstdlib>
#include <cstring>

#include "client/client.h"

void pointer_forget(client_pointer &p) {
    {
        std::lock_guard<std::mutex> guard(p.lock);
        std::free(p.shape.pixels);
        // Overwriting the whole shape also drops the freed pointer, which pointer_set_shape would
        // otherwise free a second time.
        p.shape = cursor_shape{};
        p.has_shape = false;
    }
    p.position.store(-1);
}

void pointer_set_shape(client_pointer &p, const cursor_shape &shape) {
    uint32_t *old;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        // The old pixels are only swapped out here and freed after unlocking; vnc_get_cursor
        // copies under the same lock, so no reader can still be using them by then.
        old = p.shape.pixels;
        p.shape = shape;
        p.has_shape = true;
    }
    std::free(old);
}

void pointer_set_position(client_pointer &p, uint16_t x, uint16_t y) {
    // Widened before the shift, so even x = 65535 stays non-negative and cannot be mistaken for
    // -1; x = 3, y = 5 is stored as 196613.
    p.position.store((int64_t{x} << 16) | y);
}

extern "C" {

int32_t vnc_get_cursor(vnc_client *client, uint32_t *pixels, int capacity_pixels, int *width,
                       int *height, int *hot_x, int *hot_y) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    if (pixels != nullptr && capacity_pixels < 0) {
        set_error(client, "Invalid cursor buffer");
        return -1;
    }
    client_pointer &p = client->pointer;
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.has_shape) {
        set_error(client, "No cursor shape from the server");
        return -1;
    }
    const cursor_shape &s = p.shape;
    // The size is written before the capacity check, so a call with null pixels, or with too small
    // a buffer, still learns what to allocate.
    if (width != nullptr) *width = s.width;
    if (height != nullptr) *height = s.height;
    if (hot_x != nullptr) *hot_x = s.hot_x;
    if (hot_y != nullptr) *hot_y = s.hot_y;
    if (pixels == nullptr) return 0;
    const size_t count = static_cast<size_t>(s.width) * s.height;
    // Capacity counts pixels, not bytes: a 32 x 32 shape needs 1024.
    if (count > static_cast<size_t>(capacity_pixels)) {
        set_error(client, "Cursor buffer too small");
        return -1;
    }
    if (count > 0) std::memcpy(pixels, s.pixels, count * sizeof(uint32_t));
    return 0;
}

int32_t vnc_get_pointer_position(vnc_client *client, int *x, int *y) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    if (x == nullptr || y == nullptr) {
        set_error(client, "Invalid argument");
        return -1;
    }
    // A single load keeps x and y from the same update.
    const int64_t at = client->pointer.position.load();
    if (at < 0) {
        set_error(client, "Pointer position not known");
        return -1;
    }
    *x = static_cast<int>(at >> 16);
    *y = static_cast<int>(at & 0xFFFF);
    return 0;
}

}  // extern "C"
