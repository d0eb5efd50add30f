// A handle's connection to its server: the socket and its owner's locks, the one stream every
// read goes through, the one writer of whole messages, and the framing's state.
#ifndef VNCDRIVE_CLIENT_CONNECTION_H
#define VNCDRIVE_CLIENT_CONNECTION_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "net/in_stream.h"
#include "net/read_ahead.h"
#include "net/tls_session.h"
#include "vnc_client.h"

#define VNC_INTERNAL __attribute__((visibility("hidden")))

constexpr int VNC_NAME_SIZE = 128;
// A send that makes no progress for this long ends the connection (the server stopped reading).
constexpr int VNC_SEND_TIMEOUT_MS = 10000;

struct connection {
    std::atomic<int32_t> sock{-1};
    std::atomic<int32_t> status{VNC_STATUS_DISCONNECTED};
    std::atomic<int32_t> running{0};
    // Held while a message is written, so that messages never interleave.
    std::mutex send_lock;
    // Orders shutdown() against close() of sock, so that neither ever touches a descriptor number
    // that was closed and possibly reused. A leaf lock, taken after send_lock when both are held.
    std::mutex sock_lock;
    socket_source source;
    // Under the stream and the writer once a VeNCrypt sub-type has started TLS.
    tls_session tls;
    // Between the stream and its source while the worker reads.
    read_ahead_source read_ahead;
    vnc_in_stream in;  // read by the connecting thread, then by the worker alone
    // What a whole message may take to send now: the send time-out, shortened while
    // disconnecting.
    std::atomic<int32_t> send_limit_ms{VNC_SEND_TIMEOUT_MS};
    // Set when a send timed out and ended the connection: the worker's reads that the ending cuts
    // short then leave that text alone.
    std::atomic<bool> send_timed_out{false};
    char desktop_name[VNC_NAME_SIZE] = {};
    // The extensions this connection announced (fixed at the handshake), and those the server has
    // shown it speaks (VNC_FEATURE_*, grown by the worker).
    int32_t features_announced = 0;
    int32_t tight_compress_level = -1;  // as announced (-1: not)
    int32_t tight_jpeg_quality = -1;
    std::atomic<int32_t> server_features{0};

    // The framing: incremental FramebufferUpdateRequests owed for updates already drawn, sent
    // together once the worker has nothing left to read (or 16 are owed). Updates drawn on the
    // drawing thread are answered from there while the worker waits for the server.
    std::atomic<uint32_t> owed_requests{0};
    std::atomic<bool> worker_idle{false};
    uint64_t message_start = 0;  // the stream offset of the message being handled (worker only)
    // FramebufferUpdates finished, and the stream offset just past the start of the last one
    // finished, for vnc_sync: an update that started in bytes which had arrived before a request
    // was sent cannot be that request's answer.
    std::atomic<uint64_t> updates_done{0};
    std::atomic<uint64_t> last_update_end_of_start{0};
};

struct vnc_client;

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
// Writes the parts whole through TLS when the connection has it, else to the socket, within
// stall_ms without progress and deadline (false with errno ETIMEDOUT); send_lock is held.
VNC_INTERNAL bool client_send_whole(vnc_client *client, const iovec *parts, int count, int stall_ms,
                                    std::chrono::steady_clock::time_point deadline);
// Writes one whole message of the given parts; send_lock is held by the caller. A send that timed
// out (the server stopped reading) ends the connection with a text saying so. 0 or -1.
VNC_INTERNAL int client_write_locked(vnc_client *client, const iovec *parts, int count);
VNC_INTERNAL int client_write_locked(vnc_client *client, const void *msg, size_t n);
// Takes send_lock and writes one message (client_write_locked).
VNC_INTERNAL int client_write(vnc_client *client, const void *msg, size_t n);
// True while the handle is connected: what every sender checks first.
VNC_INTERNAL bool client_connected(const vnc_client *client);

#endif
