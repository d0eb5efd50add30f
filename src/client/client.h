// The client handle, composed of its parts, and the functions its files share.
#ifndef VNCDRIVE_CLIENT_CLIENT_H
#define VNCDRIVE_CLIENT_CLIENT_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "client/clipboard_state.h"
#include "client/connection.h"
#include "client/desktop_layout.h"
#include "client/draw_thread.h"
#include "client/errors.h"
#include "client/keyboard.h"
#include "client/pointer.h"
#include "client/screen.h"
#include "client/security.h"
#include "decoders/decoders.h"
#include "rfb/protocol.h"
#include "vnc_client.h"

#define VNC_INTERNAL __attribute__((visibility("hidden")))

// Where a handle is in its life; guarded by lifecycle::lock. Only the thread that moved the
// handle into connecting or closing moves it out again, so the worker fields have one writer at a
// time.
enum class vnc_life { idle, connecting, connected, closing };

struct lifecycle {
    std::mutex lock;
    std::condition_variable changed;
    vnc_life state = vnc_life::idle;
    pthread_t worker{};
    bool worker_started = false;
    bool worker_exited = false;  // set by the worker as it returns
    // Set by vnc_disconnect to stop a connect in progress; guarded by the connection's sock_lock,
    // so that a socket published by the connect is either seen by the disconnect or refused by it.
    bool connect_cancelled = false;
    // When the connect in progress gives up (written by the connecting thread only).
    std::chrono::steady_clock::time_point connect_deadline{};
};

// Settings for the next connect (vnc_set_*), and internal figures that the tests lower so that
// they do not wait out real seconds (the exported behaviour keeps the defaults).
struct client_settings {
    std::atomic<int32_t> connect_timeout_ms{VNC_DEFAULT_CONNECT_TIMEOUT_MS};
    std::atomic<int32_t> max_framebuffer_pixels{VNC_DEFAULT_MAX_FRAMEBUFFER_PIXELS};
    std::atomic<int32_t> refuse_empty_password{0};
    std::atomic<int32_t> features{0};  // VNC_FEATURE_*
    std::atomic<int32_t> scancode_typing{0};
    // Tight's hints (-1: not announced); the quality only with VNC_FEATURE_TIGHT_JPEG.
    std::atomic<int32_t> tight_compress_level{-1};
    std::atomic<int32_t> tight_jpeg_quality{8};
    int32_t disconnect_wait_ms = VNC_DISCONNECT_WAIT_MS;
    int32_t send_timeout_ms = VNC_SEND_TIMEOUT_MS;
    // Each wait for the server's bytes, and the wait for its greeting.
    int32_t read_timeout_ms = VNC_DEFAULT_READ_TIMEOUT_MS;
    int32_t greeting_timeout_ms = 10000;
};

struct vnc_client {
    connection conn;
    client_screen screen;
    client_pointer pointer;
    keyboard keys;         // guarded by conn.send_lock
    decoder_set decoders;  // the worker's
    draw_thread drawing;   // the worker's, and the thread it draws ZRLE on
    client_errors errors;
    lifecycle life;
    client_settings settings;
    desktop_layout layout;
    security_settings security;
    clipboard_exchange clip;
};

// Lifecycle.
// Stops the worker and closes the connection of a handle in the closing state (the caller moved
// it there); the framebuffer and texts stay.
VNC_INTERNAL void close_connection(vnc_client *client);
// The handshake of vnc_connect once the handle is in the connecting state: 0 when connected (the
// caller starts the worker), else -1 with the socket closed and the status and texts set.
VNC_INTERNAL int run_handshake(vnc_client *client, const char *host, int port,
                               const char *password);
// vnc_probe_security's handshake: 1 once the server's offer was read (the socket is closed and
// the handle disconnected), else -1 as run_handshake.
VNC_INTERNAL int run_probe(vnc_client *client, const char *host, int port);

// Worker and framing.
VNC_INTERNAL void *vnc_worker_proc(void *arg);
VNC_INTERNAL void send_framebuffer_update_request(vnc_client *client, bool incremental);
// vnc_sync's work: 0 once an update begun after a whole-screen request has been applied, 1 at the
// time-out, -1 when the connection ended.
VNC_INTERNAL int sync_with_server(vnc_client *client, int timeout_ms);
// Sends the owed incremental requests, 16 to a write (the framing sends them once 16 are owed),
// from the worker or the drawing thread.
VNC_INTERNAL void send_owed_update_requests(vnc_client *client);

#endif
