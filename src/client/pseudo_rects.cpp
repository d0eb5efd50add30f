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
        case rfb::ENCODING_CURSOR:
        case rfb::ENCODING_X_CURSOR:
            return apply_cursor(c, r, encoding);
        default:
            return end_connection(c, "Failed to decode rect");
    }
}
