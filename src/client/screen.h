// A handle's copy of the server's screen: the framebuffer, the region changed since the caller
// last asked, and the server's clipboard text, all under one lock.
#ifndef VNCDRIVE_CLIENT_SCREEN_H
#define VNCDRIVE_CLIENT_SCREEN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "decoders/decoder.h"

#define VNC_INTERNAL __attribute__((visibility("hidden")))

struct client_screen {
    std::mutex lock;
    uint32_t *framebuffer = nullptr;  // width * height pixels, from framebuffer_allocate
    size_t framebuffer_mapped = 0;    // its length, for framebuffer_free
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;  // bytes
    bool dirty_valid = false;
    int32_t dirty_x0 = 0;
    int32_t dirty_y0 = 0;
    int32_t dirty_x1 = 0;
    int32_t dirty_y1 = 0;
    char *clipboard = nullptr;  // NUL after the last byte, released with std::free
    int32_t clipboard_len = 0;
    // The same text as UTF-8 when it came as such (Extended Clipboard; clipboard then holds its
    // Latin-1 form), null when it came as Latin-1 and is converted as it is read.
    char *clipboard_utf8 = nullptr;
    int32_t clipboard_utf8_len = 0;
    // Counts the texts stored, so that a caller can wait for the next one.
    std::atomic<int32_t> clipboard_serial{0};
    // Rectangles applied so far, and callers waiting for the lock: the worker lets a waiting
    // caller in between rectangles.
    std::atomic<uint64_t> rects_applied{0};
    std::atomic<int32_t> waiters{0};

    pixel_target target() const { return {framebuffer, static_cast<size_t>(width), width, height}; }
};

// A zero-filled framebuffer of pixels pixels, a mapping of its own of *mapped bytes, released
// with framebuffer_free; null without memory (or for no pixels).
VNC_INTERNAL uint32_t *framebuffer_allocate(size_t pixels, size_t *mapped);
// Gives a framebuffer's memory back to the system (null: nothing).
VNC_INTERNAL void framebuffer_free(uint32_t *pixels, size_t mapped);
// Replaces the framebuffer with a zero-filled one of w x h; the lock is held. A zero area keeps
// the size with no framebuffer. False without memory (the size is then 0 x 0).
VNC_INTERNAL bool screen_resize(client_screen &s, uint16_t w, uint16_t h);
VNC_INTERNAL void screen_mark_dirty(client_screen &s, int x, int y, int w, int h);
// Takes the lock for a caller's thread; the worker lets such a waiter in before its next rectangle.
VNC_INTERNAL void screen_lock_for_caller(client_screen &s);
// Called by the thread that draws before it takes the lock for its next rectangle: a caller
// waiting for the lock gets it first.
VNC_INTERNAL void screen_let_callers_in(client_screen &s);
// Frees the framebuffer and the clipboard text.
VNC_INTERNAL void screen_release(client_screen &s);

#endif
