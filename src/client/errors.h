// A handle's failure texts and what the last handshake learnt of the server.
#ifndef VNCDRIVE_CLIENT_ERRORS_H
#define VNCDRIVE_CLIENT_ERRORS_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vnc_client.h"

#define VNC_INTERNAL __attribute__((visibility("hidden")))

constexpr int VNC_ERROR_SIZE = 512;

struct client_errors {
    // Keeps the text whole while the caller's thread and the worker both report. A leaf lock:
    // nothing else is taken while it is held.
    std::mutex lock;
    char text[VNC_ERROR_SIZE] = {};
    vnc_server_info server_info{};  // guarded by lock
    std::atomic<int32_t> os_error{0};
};

struct vnc_client;

// Error reporting: client may be null (then only the process-wide text is written).
VNC_INTERNAL void set_error(vnc_client *client, const char *text);
// Reports into the client's own text only (a server's refusal reason).
VNC_INTERNAL void set_client_error_only(vnc_client *client, const char *text);
VNC_INTERNAL void clear_client_error(vnc_client *client);
VNC_INTERNAL bool client_error_empty(vnc_client *client);

#endif
