// Looks into a client handle from tests: its own error text, pixels, held keys, socket. Every read
// takes the lock that guards the field, so a probe never races the worker.
#ifndef VNCDRIVE_TEST_CLIENT_PROBE_H
#define VNCDRIVE_TEST_CLIENT_PROBE_H

#include <string>
#include <vector>

#include "client/client.h"
#include "scripted_peer.h"
#include "test_util.h"

namespace vt {

inline std::string client_error(vnc_client *c) {
    std::lock_guard<std::mutex> g(c->errors.lock);
    return c->errors.text;
}

inline std::string global_error() {
    return vnc_last_error();
}

// Known texts in both buffers, so that a test can tell which of them a failure wrote.
constexpr const char *CLIENT_MARK = "client text before";
constexpr const char *GLOBAL_MARK = "global text before";
inline void mark_texts(vnc_client *c) {
    set_client_error_only(c, CLIENT_MARK);
    set_error(nullptr, GLOBAL_MARK);
}

inline uint32_t pixel_at(vnc_client *c, int x, int y) {
    std::lock_guard<std::mutex> g(c->screen.lock);
    return c->screen.framebuffer[static_cast<size_t>(y) * c->screen.width + x];
}

inline std::vector<uint32_t> held_keys(vnc_client *c) {
    std::lock_guard<std::mutex> g(c->conn.send_lock);
    return std::vector<uint32_t>(c->keys.held, c->keys.held + c->keys.count);
}

inline std::string clipboard_of(vnc_client *c) {
    std::lock_guard<std::mutex> g(c->screen.lock);
    return c->screen.clipboard
               ? std::string(c->screen.clipboard, static_cast<size_t>(c->screen.clipboard_len))
               : "";
}

inline bool wait_status(vnc_client *c, int status, int timeout_ms = 10000) {
    return wait_until([&] { return vnc_get_status(c) == status; }, timeout_ms);
}

// Starts a peer whose script begins with a handshake, connects, and waits for the worker's first
// update request.
inline bool start_and_connect(ScriptedPeer &peer, vnc_client *c, const char *password = nullptr) {
    peer.start();
    if (connect_client(c, peer, password) != 0) return false;
    return peer.wait_for_count(rfb::UPDATE_REQUEST, 1);
}

}  // namespace vt

#endif
