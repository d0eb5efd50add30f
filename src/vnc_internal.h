// Internal record of a client handle and the helpers shared by the client's source files.
#ifndef VNCDRIVE_INTERNAL_H
#define VNCDRIVE_INTERNAL_H

#include <pthread.h>
#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "input_stream.h"
#include "vnc_client.h"
#include "wire_bytes.h"

#define VNC_INTERNAL __attribute__((visibility("hidden")))

constexpr int VNC_ERROR_SIZE = 512;
constexpr int VNC_NAME_SIZE = 128;
constexpr int VNC_MAX_HELD_KEYS = 32;
constexpr int VNC_READ_TIMEOUT_MS = 5000;

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using malloc_buffer = std::unique_ptr<uint8_t, free_deleter>;

struct vnc_client {
    std::atomic<int32_t> sock{-1};
    std::atomic<int32_t> status{VNC_STATUS_DISCONNECTED};
    std::atomic<int32_t> running{0};
    pthread_t worker{};
    int32_t worker_started = 0;

    std::mutex fb_lock;
    uint32_t *framebuffer = nullptr;  // width * height pixels, guarded by fb_lock
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    uint16_t red_max = 0;
    uint16_t green_max = 0;
    uint16_t blue_max = 0;
    int32_t dirty_valid = 0;
    int32_t dirty_x0 = 0;
    int32_t dirty_y0 = 0;
    int32_t dirty_x1 = 0;
    int32_t dirty_y1 = 0;

    z_stream zstream{};
    int32_t zstream_ready = 0;
    // ZRLE's inflated data, kept for the next rectangle while it is of a modest size (worker only):
    // fresh memory for each rectangle costs page faults on every pass.
    malloc_buffer zrle_scratch;
    size_t zrle_scratch_size = 0;

    char last_error[VNC_ERROR_SIZE] = {};
    char desktop_name[VNC_NAME_SIZE] = {};
    char *clipboard = nullptr;  // guarded by fb_lock, NUL after the last byte
    int32_t clipboard_len = 0;

    std::mutex send_lock;
    uint32_t held_keys[VNC_MAX_HELD_KEYS] = {};
    int32_t held_key_count = 0;

    // Set by a decoder that reported its own failure text (worker only), so the framing never
    // mistakes a caller's unrelated report for it.
    bool decoder_reported = false;
    // Keeps last_error whole while the caller's thread and the worker both report. A leaf lock:
    // nothing else is taken while it is held.
    std::mutex error_lock;
    // Orders shutdown() against close() of sock, so that neither ever touches a descriptor number
    // that was closed and possibly reused. A leaf lock, taken after send_lock when both are held.
    std::mutex sock_lock;
    // Incremental FramebufferUpdateRequests owed for updates already applied (worker only): sent
    // together once the worker has nothing left to read (or 16 are owed), not one system call
    // per update.
    uint32_t owed_requests = 0;
    // The worker's reader over sock (the worker is its only user while it runs).
    vnc_in_stream in;

    // Settings for the next connect (vnc_set_*), and what the last handshake learnt.
    std::atomic<int32_t> connect_timeout_ms{VNC_DEFAULT_CONNECT_TIMEOUT_MS};
    std::atomic<int32_t> max_framebuffer_pixels{VNC_DEFAULT_MAX_FRAMEBUFFER_PIXELS};
    std::atomic<int32_t> refuse_empty_password{0};
    std::atomic<int32_t> os_error{0};
    vnc_server_info server_info{};  // guarded by error_lock
};

// Error reporting: client may be null (then only the process-wide text is written).
VNC_INTERNAL void set_error(vnc_client *client, const char *text);
// Reports into the client's own text only (a server's refusal reason).
VNC_INTERNAL void set_client_error_only(vnc_client *client, const char *text);
VNC_INTERNAL void clear_client_error(vnc_client *client);
VNC_INTERNAL bool client_error_empty(vnc_client *client);
// A decoder's own failure text (worker only).
VNC_INTERNAL void decoder_error(vnc_client *client, const char *text);

// Socket ownership. Shutting down wakes every blocked reader and writer; closing swaps sock for -1
// while no sender can be writing, so the number is never used after close.
VNC_INTERNAL void client_shutdown_socket(vnc_client *client);
VNC_INTERNAL void client_close_socket(vnc_client *client, bool drain = false);
// Ends the client's direction (the server reads everything sent, then end of stream) and waits,
// at most wait_ms, until the server has acknowledged all of it. A reset of the connection before
// that would throw away input still queued, and any byte that arrives once reading is shut down
// makes the kernel reset it.
VNC_INTERNAL void client_finish_sending(vnc_client *client, int wait_ms);
// Bounds every later send on the socket to wait_ms (the connection is ending).
VNC_INTERNAL void client_bound_sends(vnc_client *client, int wait_ms);

// Worker and framing.
VNC_INTERNAL void *vnc_worker_proc(void *arg);
VNC_INTERNAL void send_framebuffer_update_request(vnc_client *client, int incremental);
// Sends the owed incremental requests (at most 16, which handle_update never exceeds) in one write.
VNC_INTERNAL void send_owed_update_requests(vnc_client *client);

// Decoder contract: called on the worker with fb_lock held and last_error cleared; reads exactly
// the rectangle's payload; 0 when applied, -1 on failure. The rectangle lies inside the
// framebuffer (the framing checks it before the call).
using rect_decoder = int (*)(vnc_client *, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
VNC_INTERNAL int raw_decode_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
VNC_INTERNAL int copyrect_decode_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w,
                                      uint16_t h);
VNC_INTERNAL int rre_decode_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
VNC_INTERNAL int hextile_decode_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
VNC_INTERNAL int zrle_decode_rect(vnc_client *c, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
// 0 on success; -1 when the new framebuffer cannot be allocated (size left 0 x 0).
VNC_INTERNAL int desktop_size_apply(vnc_client *c, uint16_t w, uint16_t h);
VNC_INTERNAL int zrle_read_pixel24(const uint8_t *data, uint64_t *pos, uint64_t produced,
                                   uint32_t *out, int three_byte);

// Framebuffer.
// A zero-filled framebuffer of pixels pixels, released with std::free; null without memory.
VNC_INTERNAL uint32_t *framebuffer_allocate(size_t pixels);
VNC_INTERNAL void mark_dirty_region(vnc_client *c, int x, int y, int w, int h);

#endif
