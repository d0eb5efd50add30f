// Caller access to the framebuffer and the dirty rectangle.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/client.h"

namespace {

// Framebuffers from one huge page up to MAX_HUGE_FRAMEBUFFER ask for transparent huge pages:
// the first pass over a desktop-sized one then takes a few page faults instead of one per 4 KiB.
// Beyond it they do not: a server that draws a thin line down a vast desktop would make every
// 2 MiB page it touches count in full, up to 512 times what it draws.
constexpr size_t HUGE_PAGE = 2u << 20;
constexpr size_t MAX_HUGE_FRAMEBUFFER = 64u << 20;

}  // namespace

uint32_t *framebuffer_allocate(size_t pixels) {
    if (pixels < HUGE_PAGE / sizeof(uint32_t) || pixels > MAX_HUGE_FRAMEBUFFER / sizeof(uint32_t))
        return static_cast<uint32_t *>(std::calloc(pixels, sizeof(uint32_t)));
    const size_t bytes = pixels * sizeof(uint32_t);
    const size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void *p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (p == nullptr) return nullptr;
    // The block may be memory the allocator had handed out before: dropping its pages zero-fills
    // them on first touch, as calloc's fresh pages are.
    if (madvise(p, rounded, MADV_DONTNEED) != 0) std::memset(p, 0, bytes);
    madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it the pages are ordinary ones
    return static_cast<uint32_t *>(p);
}

void mark_dirty_region(vnc_client *c, int x, int y, int w, int h) {
    if (x + w > c->width) w = c->width - x;
    if (y + h > c->height) h = c->height - y;
    if (w <= 0 || h <= 0) return;
    if (!c->dirty_valid) {
        c->dirty_x0 = x;
        c->dirty_y0 = y;
        c->dirty_x1 = x + w;
        c->dirty_y1 = y + h;
        c->dirty_valid = 1;
        return;
    }
    c->dirty_x0 = std::min(c->dirty_x0, x);
    c->dirty_y0 = std::min(c->dirty_y0, y);
    c->dirty_x1 = std::max(c->dirty_x1, x + w);
    c->dirty_y1 = std::max(c->dirty_y1, y + h);
}

extern "C" {

int32_t vnc_get_dimensions(vnc_client *client, int *width, int *height) {
    if (client == nullptr || width == nullptr || height == nullptr) return -1;
    caller_lock_framebuffer(client);
    std::lock_guard<std::mutex> guard(client->fb_lock, std::adopt_lock);
    *width = client->width;
    *height = client->height;
    return 0;
}

int32_t vnc_lock_framebuffer(vnc_client *client, uint32_t **pixels, int *stride, int *width,
                             int *height) {
    if (client == nullptr || pixels == nullptr || stride == nullptr || width == nullptr ||
        height == nullptr)
        return -1;
    caller_lock_framebuffer(client);
    *pixels = client->framebuffer;
    *stride = client->stride;
    *width = client->width;
    *height = client->height;
    return client->framebuffer != nullptr ? 0 : -1;
}

void vnc_unlock_framebuffer(vnc_client *client) {
    if (client != nullptr) client->fb_lock.unlock();
}

int32_t vnc_get_dirty_rect(vnc_client *client, int *x, int *y, int *w, int *h) {
    if (client == nullptr || x == nullptr || y == nullptr || w == nullptr || h == nullptr) return 0;
    caller_lock_framebuffer(client);
    std::lock_guard<std::mutex> guard(client->fb_lock, std::adopt_lock);
    if (!client->dirty_valid) return 0;
    *x = client->dirty_x0;
    *y = client->dirty_y0;
    *w = client->dirty_x1 - client->dirty_x0;
    *h = client->dirty_y1 - client->dirty_y0;
    client->dirty_valid = 0;
    return 1;
}

}  // extern "C"
