// The screen copy: framebuffer memory, the dirty rectangle, and the callers' access to both.
#include "client/screen.h"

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

bool screen_resize(client_screen &s, uint16_t w, uint16_t h) {
    std::free(s.framebuffer);
    s.framebuffer = nullptr;
    s.dirty_valid = false;
    const size_t pixels = static_cast<size_t>(w) * h;
    if (pixels > 0) {
        s.framebuffer = framebuffer_allocate(pixels);
        if (s.framebuffer == nullptr) {
            s.width = s.height = s.stride = 0;
            return false;
        }
    }
    s.width = w;
    s.height = h;
    s.stride = w * 4;
    return true;
}

void screen_mark_dirty(client_screen &s, int x, int y, int w, int h) {
    if (x + w > s.width) w = s.width - x;
    if (y + h > s.height) h = s.height - y;
    if (w <= 0 || h <= 0) return;
    if (!s.dirty_valid) {
        s.dirty_x0 = x;
        s.dirty_y0 = y;
        s.dirty_x1 = x + w;
        s.dirty_y1 = y + h;
        s.dirty_valid = true;
        return;
    }
    s.dirty_x0 = std::min(s.dirty_x0, x);
    s.dirty_y0 = std::min(s.dirty_y0, y);
    s.dirty_x1 = std::max(s.dirty_x1, x + w);
    s.dirty_y1 = std::max(s.dirty_y1, y + h);
}

void screen_lock_for_caller(client_screen &s) {
    s.waiters.fetch_add(1);
    s.lock.lock();
    s.waiters.fetch_sub(1);
}

void screen_release(client_screen &s) {
    std::free(s.framebuffer);
    s.framebuffer = nullptr;
    std::free(s.clipboard);
    s.clipboard = nullptr;
    std::free(s.clipboard_utf8);
    s.clipboard_utf8 = nullptr;
}

extern "C" {

int32_t vnc_get_dimensions(vnc_client *client, int *width, int *height) {
    if (client == nullptr || width == nullptr || height == nullptr) return -1;
    screen_lock_for_caller(client->screen);
    std::lock_guard<std::mutex> guard(client->screen.lock, std::adopt_lock);
    *width = client->screen.width;
    *height = client->screen.height;
    return 0;
}

int32_t vnc_lock_framebuffer(vnc_client *client, uint32_t **pixels, int *stride, int *width,
                             int *height) {
    if (client == nullptr || pixels == nullptr || stride == nullptr || width == nullptr ||
        height == nullptr)
        return -1;
    client_screen &s = client->screen;
    screen_lock_for_caller(s);
    *pixels = s.framebuffer;
    *stride = s.stride;
    *width = s.width;
    *height = s.height;
    return s.framebuffer != nullptr ? 0 : -1;
}

void vnc_unlock_framebuffer(vnc_client *client) {
    if (client != nullptr) client->screen.lock.unlock();
}

int32_t vnc_get_dirty_rect(vnc_client *client, int *x, int *y, int *w, int *h) {
    if (client == nullptr || x == nullptr || y == nullptr || w == nullptr || h == nullptr) return 0;
    client_screen &s = client->screen;
    screen_lock_for_caller(s);
    std::lock_guard<std::mutex> guard(s.lock, std::adopt_lock);
    if (!s.dirty_valid) return 0;
    *x = s.dirty_x0;
    *y = s.dirty_y0;
    *w = s.dirty_x1 - s.dirty_x0;
    *h = s.dirty_y1 - s.dirty_y0;
    s.dirty_valid = false;
    return 1;
}

}  // extern "C"
