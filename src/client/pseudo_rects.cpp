// Pseudo-rectangles of a FramebufferUpdate: messages from the server that travel as rectangles
// (a new screen size, and the extensions' shapes, layouts and acknowledgements).
#include <cstdio>

#include "client/client.h"
#include "client/framing.h"

namespace {

next_step apply_desktop_size(vnc_client *c, const rect_area &r) {
    char text[96];
    if (!desktop_size_allowed(r.w, r.h, c->settings.max_framebuffer_pixels.load(), text,
                              sizeof text))
        return end_connection(c, text);
    bool resized;
    {
        std::lock_guard<std::mutex> guard(c->screen.lock);
        resized = screen_resize(c->screen, r.w, r.h);
        if (resized) screen_mark_dirty(c->screen, 0, 0, r.w, r.h);
    }
    if (!resized) return end_connection(c, "Out of memory allocating framebuffer");
    return next_step::go_on;
}

// An extension's pseudo-rectangle the connection did not announce: as any unknown encoding.
next_step unannounced(vnc_client *c, int32_t encoding) {
    char text[64];
    std::snprintf(text, sizeof text, "Unsupported encoding %d from server", encoding);
    return end_connection(c, text);
}

bool announced(const vnc_client *c, int32_t feature) {
    return (c->conn.features_announced & feature) != 0;
}

// The server takes scancodes from now on; the rectangle is empty.
next_step apply_qemu_key_ack(vnc_client *c) {
    if (!announced(c, VNC_FEATURE_QEMU_KEYS))
        return unannounced(c, rfb::ENCODING_QEMU_EXTENDED_KEY);
    c->conn.server_features.fetch_or(VNC_FEATURE_QEMU_KEYS);
    return next_step::go_on;
}

// The framebuffer changes only when the size does: a new layout of the same size keeps the
// pixels. The size is applied before the answer is recorded, so that a request told of its
// success finds the new framebuffer.
next_step apply_extended_desktop_size(vnc_client *c, const rect_area &r) {
    if (!announced(c, VNC_FEATURE_DESKTOP_RESIZE))
        return unannounced(c, rfb::ENCODING_EXTENDED_DESKTOP_SIZE);
    // Up to 255 screens: kept off the worker's stack.
    static thread_local layout_update update;
    switch (read_layout(&c->conn.in, r.x, r.y, r.w, r.h, update)) {
        case layout_read::ok:
            break;
        case layout_read::lost:
            return end_connection(c, LOST);
        case layout_read::invalid:
            return end_connection(c, "Invalid screen layout from server");
    }
    if (layout_applies(update)) {
        bool same;
        {
            std::lock_guard<std::mutex> guard(c->screen.lock);
            same = c->screen.width == r.w && c->screen.height == r.h;
        }
        if (!same) {
            const next_step step = apply_desktop_size(c, r);
            if (step != next_step::go_on) return step;
        }
    }
    c->conn.server_features.fetch_or(VNC_FEATURE_DESKTOP_RESIZE);
    layout_record(c->layout, update);
    return next_step::go_on;
}

// A new pointer shape; the framebuffer is not touched. Without the feature announced the server had
// no business sending one, and it ends the connection as any encoding the client did not ask for.
next_step apply_cursor(vnc_client *c, const rect_area &r, int32_t encoding) {
    char text[96];
    if ((c->conn.features_announced & VNC_FEATURE_CURSOR) == 0) {
        std::snprintf(text, sizeof text, "Unsupported encoding %d from server", encoding);
        set_error(c, text);
        return finish_ending(c);
    }
    cursor_shape shape;
    if (decode_cursor(&c->conn.in, encoding, r, shape, text, sizeof text) != 0)
        return end_connection(c, text[0] != '\0' ? text : LOST);
    pointer_set_shape(c->pointer, shape);
    c->conn.server_features.fetch_or(VNC_FEATURE_CURSOR);
    return next_step::go_on;
}

}  // namespace

bool is_pseudo_rect(int32_t encoding) {
    switch (encoding) {
        case rfb::ENCODING_DESKTOP_SIZE:
        case rfb::ENCODING_QEMU_EXTENDED_KEY:
        case rfb::ENCODING_EXTENDED_DESKTOP_SIZE:
        case rfb::ENCODING_CURSOR:
        case rfb::ENCODING_X_CURSOR:
            return true;
        default:
            return false;
    }
}

next_step apply_pseudo_rect(vnc_client *c, const rect_area &r, int32_t encoding) {
    switch (encoding) {
        case rfb::ENCODING_DESKTOP_SIZE:
            return apply_desktop_size(c, r);
        case rfb::ENCODING_QEMU_EXTENDED_KEY:
            return apply_qemu_key_ack(c);
        case rfb::ENCODING_EXTENDED_DESKTOP_SIZE:
            return apply_extended_desktop_size(c, r);
        case rfb::ENCODING_CURSOR:
        case rfb::ENCODING_X_CURSOR:
            return apply_cursor(c, r, encoding);
        default:
            return end_connection(c, "Failed to decode rect");
    }
}
