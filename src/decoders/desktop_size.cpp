// The DesktopSize pseudo-encoding: the server's framebuffer changes size. The framing replaces the
// framebuffer; this decides whether the size is one the client takes.
#include <cstdio>

#include "decoders/decoders.h"

bool desktop_size_allowed(uint16_t w, uint16_t h, int64_t max_pixels, char *text, size_t size) {
    if (static_cast<int64_t>(w) * h <= max_pixels) return true;
    std::snprintf(text, size, "Framebuffer size %ux%u from server exceeds the limit", w, h);
    return false;
}
