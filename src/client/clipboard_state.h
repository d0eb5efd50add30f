// A handle's side of the Extended Clipboard on its current connection: what the server's caps
// said, whether the server has shown if it speaks the extension at all, and the text the client
// last put on the clipboard, kept for the server's requests.
#ifndef VNCDRIVE_CLIENT_CLIPBOARD_STATE_H
#define VNCDRIVE_CLIENT_CLIPBOARD_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#define VNC_INTERNAL __attribute__((visibility("hidden")))

struct clipboard_exchange {
    // The server's caps flags word (0 until they came) and its largest unsolicited text.
    std::atomic<uint32_t> server_caps{0};
    std::atomic<uint32_t> server_text_max{0};
    // Set by the worker at the server's caps or at its first FramebufferUpdate, whichever comes
    // first: a server answers SetEncodings (with its caps) before the update request sent after
    // it, so by then a server that sent none does not speak the extension.
    std::atomic<bool> settled{false};
    // The client's text as a whole provide message; guarded by conn.send_lock.
    uint8_t *own_provide = nullptr;
    size_t own_provide_len = 0;

    clipboard_exchange() = default;
    clipboard_exchange(const clipboard_exchange &) = delete;
    clipboard_exchange &operator=(const clipboard_exchange &) = delete;
    ~clipboard_exchange() { std::free(own_provide); }
};

struct vnc_client;

// The handshake's reset for a new connection (the own text belongs to the old one).
VNC_INTERNAL void clipboard_reset(vnc_client *client);

#endif
