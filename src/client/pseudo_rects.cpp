// Pseudo-rectangles of a FramebufferUpdate: messages from the server that travel as rectangles
// (a new screen size, and the extensions' shapes, layouts and acknowledgements).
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

}  // namespace

bool is_pseudo_rect(int32_t encoding) {
    switch (encoding) {
        case rfb::ENCODING_DESKTOP_SIZE:
            return true;
        default:
            return false;
    }
}

next_step apply_pseudo_rect(vnc_client *c, const rect_area &r, int32_t encoding) {
    switch (encoding) {
        case rfb::ENCODING_DESKTOP_SIZE:
            return apply_desktop_size(c, r);
        default:
            return end_connection(c, "Failed to decode rect");
    }
}
