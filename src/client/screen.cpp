// The screen copy: framebuffer memory, the dirty rectangle, and the callers' access to both.
#include "client/screen.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "client/client.h"
#include "memory/page_block.h"

namespace {

// Every framebuffer is a mapping of its own, so that a resize or a disconnect gives its memory back
// to the system (page_block.h tells why the allocator would not): after many clients were
// destroyed, their framebuffers from the allocator still were resident.
//
// Framebuffers from one huge page up to MAX_HUGE_FRAMEBUFFER ask for transparent huge pages:
// the first pass over a desktop-sized one then takes a few page faults instead of one per 4 KiB.
// Beyond it they do not: a server that draws a thin line down a vast desktop would make every
// 2 MiB page it touches count in full, up to 512 times what it draws.
//
// Under AddressSanitizer the framebuffer comes from the allocator after all, as every page block
// does (page_block.h): the fuzz targets rely on the sanitizer's allocation limit to refuse vast
// framebuffers.

constexpr size_t HUGE_PAGE = 2u << 20;
constexpr size_t MAX_HUGE_FRAMEBUFFER = 64u << 20;

size_t round_up(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

}  // namespace

#if VNC_BLOCKS_FROM_ALLOCATOR

uint32_t *framebuffer_allocate(size_t pixels, size_t *mapped) {
    *mapped = 0;
    if (pixels == 0 || pixels > SIZE_MAX / sizeof(uint32_t) - HUGE_PAGE * 2) return nullptr;
    const size_t bytes = pixels * sizeof(uint32_t);
    void *p;
    if (bytes < HUGE_PAGE || bytes > MAX_HUGE_FRAMEBUFFER) {
        p = std::calloc(pixels, sizeof(uint32_t));
    } else {
        const size_t rounded = round_up(bytes, HUGE_PAGE);
        p = std::aligned_alloc(HUGE_PAGE, rounded);
        if (p != nullptr) {
            std::memset(p, 0, bytes);
            madvise(p, rounded, MADV_HUGEPAGE);
        }
    }
    if (p != nullptr) *mapped = bytes;
    return static_cast<uint32_t *>(p);
}

void framebuffer_free(uint32_t *pixels, size_t) {
    std::free(pixels);
}

#else

uint32_t *framebuffer_allocate(size_t pixels, size_t *mapped) {
    *mapped = 0;
    if (pixels == 0 || pixels > SIZE_MAX / sizeof(uint32_t) - HUGE_PAGE * 2) return nullptr;
    const size_t bytes = pixels * sizeof(uint32_t);
    if (bytes < HUGE_PAGE || bytes > MAX_HUGE_FRAMEBUFFER) {
        const size_t length = round_up(bytes, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
        void *p = map_pages(length);
        if (p != nullptr) *mapped = length;
        return static_cast<uint32_t *>(p);
    }
    // One huge page more than needed, cut at both ends so that the block starts on a huge page.
    const size_t length = round_up(bytes, HUGE_PAGE);
    auto *raw = static_cast<uint8_t *>(map_pages(length + HUGE_PAGE));
    if (raw == nullptr) return nullptr;
    const size_t head =
        round_up(reinterpret_cast<uintptr_t>(raw), HUGE_PAGE) - reinterpret_cast<uintptr_t>(raw);
    if (head > 0) munmap(raw, head);
    if (HUGE_PAGE - head > 0) munmap(raw + head + length, HUGE_PAGE - head);
    madvise(raw + head, length, MADV_HUGEPAGE);  // a hint: without it the pages are ordinary ones
    *mapped = length;
    return reinterpret_cast<uint32_t *>(raw + head);
}

void framebuffer_free(uint32_t *pixels, size_t mapped) {
    unmap_pages(pixels, mapped);
}

#endif

bool screen_resize(client_screen &s, uint16_t w, uint16_t h) {
    framebuffer_free(s.framebuffer, s.framebuffer_mapped);
    s.framebuffer = nullptr;
    s.framebuffer_mapped = 0;
    s.dirty_valid = false;
    const size_t pixels = static_cast<size_t>(w) * h;
    if (pixels > 0) {
        s.framebuffer = framebuffer_allocate(pixels, &s.framebuffer_mapped);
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

// A mutex hands itself to whoever asks first once free, and that is the thread drawing, straight
// back from its last rectangle: a waiting caller is given a moment to take it first.
void screen_let_callers_in(client_screen &s) {
    if (s.waiters.load(std::memory_order_relaxed) == 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (s.waiters.load(std::memory_order_relaxed) > 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

void screen_release(client_screen &s) {
    framebuffer_free(s.framebuffer, s.framebuffer_mapped);
    s.framebuffer = nullptr;
    s.framebuffer_mapped = 0;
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
