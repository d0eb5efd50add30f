// Internal record of a client handle and the helpers shared by the client's source files.
#ifndef VNCDRIVE_INTERNAL_H
#define VNCDRIVE_INTERNAL_H

#include <pthread.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "net/in_stream.h"
#include "vnc_client.h"
#include "rfb/protocol.h"

#define VNC_INTERNAL __attribute__((visibility("hidden")))

constexpr int VNC_ERROR_SIZE = 512;
constexpr int VNC_NAME_SIZE = 128;
constexpr int VNC_MAX_HELD_KEYS = 32;
constexpr int VNC_READ_TIMEOUT_MS = 5000;
// A send that makes no progress for this long ends the connection (the server stopped reading).
constexpr int VNC_SEND_TIMEOUT_MS = 10000;

// Where a handle is in its life; guarded by life_lock. Only the thread that moved the handle into
// connecting or closing moves it out again, so worker and worker_started have one writer at a time.
enum class vnc_life { idle, connecting, connected, closing };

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

    std::mutex life_lock;
    std::condition_variable life_changed;
    vnc_life life = vnc_life::idle;
    bool worker_exited = false;  // guarded by life_lock, set by the worker as it returns
    // Set by vnc_disconnect to stop a connect in progress; guarded by sock_lock, so that a socket
    // published by the connect is either seen by the disconnect or refused by the connect.
    bool connect_cancelled = false;

    // When the connect in progress gives up (written by the connecting thread only).
    std::chrono::steady_clock::time_point connect_deadline{};

    // Internal settings: figures the tests lower so that they do not wait out real seconds.
    int32_t disconnect_wait_ms = VNC_DISCONNECT_WAIT_MS;
    int32_t send_timeout_ms = VNC_SEND_TIMEOUT_MS;
    // What a whole message may take to send now: send_timeout_ms, shortened while disconnecting.
    std::atomic<int32_t> send_limit_ms{VNC_SEND_TIMEOUT_MS};
    // Set when a send timed out and ended the connection: the worker's reads that the ending cuts
    // short then leave that text alone.
    std::atomic<bool> send_timed_out{false};
    // Rectangles applied so far, and callers waiting for fb_lock: the worker lets a waiting
    // caller in between rectangles.
    std::atomic<uint64_t> rects_applied{0};
    // FramebufferUpdates finished by the worker, and the stream offset just past the start of the
    // last one finished, for vnc_sync: an update that started in bytes which had arrived before a
    // request was sent cannot be that request's answer.
    std::atomic<uint64_t> updates_done{0};
    std::atomic<uint64_t> last_update_end_of_start{0};
    uint64_t message_start = 0;  // stream offset of the message being handled (worker only)
    std::atomic<int32_t> fb_waiters{0};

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
VNC_INTERNAL void client_close_socket(vnc_client *client);
// Ends the client's direction: the server reads everything sent, then the end of the stream.
VNC_INTERNAL void client_finish_sending(vnc_client *client);
// Bounds every later message sent to wait_ms without progress (the connection is ending).
VNC_INTERNAL void client_bound_sends(vnc_client *client, int wait_ms);
// Ends a connection so that the server has read everything sent before: stops sending, reads and
// drops what the server still sends until it closes (or wait_ms pass), then closes the socket. A
// close with unread bytes, or with bytes still arriving, resets the connection, and the server
// then throws away the input it has not read yet.
VNC_INTERNAL void client_close_gracefully(vnc_client *client, int wait_ms);
// Writes one whole message; send_lock is held by the caller. A send that timed out (the server
// stopped reading) ends the connection with a text saying so. 0 or -1.
VNC_INTERNAL int client_write_locked(vnc_client *client, const void *msg, size_t n);
// Takes send_lock and writes one message (client_write_locked).
VNC_INTERNAL int client_write(vnc_client *client, const void *msg, size_t n);
// Takes fb_lock for a caller thread; the worker lets such a waiter in before its next rectangle.
VNC_INTERNAL void caller_lock_framebuffer(vnc_client *client);

// Lifecycle.
// Stops the worker and closes the connection of a handle in the closing state (the caller moved
// it there); the framebuffer and texts stay.
VNC_INTERNAL void close_connection(vnc_client *client);
// The handshake of vnc_connect once the handle is in the connecting state: 0 when connected (the
// caller starts the worker), else -1 with the socket closed and the status and texts set.
VNC_INTERNAL int run_handshake(vnc_client *client, const char *host, int port,
                               const char *password);
VNC_INTERNAL void end_inflate(vnc_client *client);

// Worker and framing.
VNC_INTERNAL void *vnc_worker_proc(void *arg);
VNC_INTERNAL void send_framebuffer_update_request(vnc_client *client, int incremental);
// vnc_sync's work: 0 once an update begun after a whole-screen request has been applied, 1 at the
// time-out, -1 when the connection ended.
VNC_INTERNAL int sync_with_server(vnc_client *client, int timeout_ms);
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
// Whether a framebuffer of w x h stays within the handle's limit (vnc_set_max_framebuffer_pixels).
inline bool framebuffer_size_allowed(const vnc_client *c, uint32_t w, uint32_t h) {
    return static_cast<uint64_t>(w) * h <= static_cast<uint64_t>(c->max_framebuffer_pixels.load());
}

#endif
