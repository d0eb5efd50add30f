// Clipboard text: ClientCutText out, the stored ServerCutText text back to the caller.
#include <cstring>

#include "client/client.h"

extern "C" {

int32_t vnc_send_client_cut_text(vnc_client *client, const char *text, int length) {
    if (client == nullptr || text == nullptr || length < 0) return -1;
    if (client->conn.sock.load() == -1 || client->conn.status.load() != VNC_STATUS_CONNECTED)
        return -1;
    uint8_t head[8] = {6, 0, 0, 0};
    rfb::put32(head + 4, static_cast<uint32_t>(length));
    // Header and text under one holding of the lock, so no other message comes between them.
    std::lock_guard<std::mutex> guard(client->conn.send_lock);
    if (client_write_locked(client, head, sizeof head) != 0) return -1;
    if (length > 0 && client_write_locked(client, text, static_cast<size_t>(length)) != 0)
        return -1;
    return 0;
}

int32_t vnc_get_clipboard_text(vnc_client *client, char *buf, int size) {
    if (client == nullptr) return -1;
    screen_lock_for_caller(client->screen);
    std::lock_guard<std::mutex> guard(client->screen.lock, std::adopt_lock);
    int n = client->screen.clipboard_len < 0 ? 0 : client->screen.clipboard_len;
    if (buf == nullptr) return n;
    if (size <= 0) return -1;
    if (n + 1 >= size) n = size - 1;
    if (n > 0 && client->screen.clipboard != nullptr) std::memcpy(buf, client->screen.clipboard, n);
    buf[n] = '\0';
    return n;
}

}  // extern "C"
