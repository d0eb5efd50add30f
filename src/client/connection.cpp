// The connection's socket: its shutdown and close, the graceful ending, and the one writer of the
// client's messages.
#include "client/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "client/client.h"
#include "net/message_writer.h"
#include "net/wait.h"

bool client_connected(const vnc_client *client) {
    return client != nullptr && client->conn.sock.load() != -1 &&
           client->conn.status.load() == VNC_STATUS_CONNECTED;
}

void client_shutdown_socket(vnc_client *client) {
    std::lock_guard<std::mutex> guard(client->conn.sock_lock);
    const int s = client->conn.sock.load();
    if (s != -1) shutdown(s, SHUT_RDWR);
}

void client_finish_sending(vnc_client *client) {
    {
        // TLS's own goodbye first, unless a sender is in the middle of a message (the end of the
        // socket's direction then wakes it, and the goodbye would only follow half a message).
        std::unique_lock<std::mutex> senders(client->conn.send_lock, std::try_to_lock);
        if (senders.owns_lock() && client->conn.tls.active()) client->conn.tls.say_goodbye();
    }
    std::lock_guard<std::mutex> guard(client->conn.sock_lock);
    const int s = client->conn.sock.load();
    if (s != -1) shutdown(s, SHUT_WR);
}

void client_close_socket(vnc_client *client) {
    // Wake a sender blocked in send() first, so that it lets go of send_lock.
    client_shutdown_socket(client);
    std::lock_guard<std::mutex> senders(client->conn.send_lock);
    std::lock_guard<std::mutex> guard(client->conn.sock_lock);
    client->conn.tls.close();
    const int s = client->conn.sock.exchange(-1);
    if (s != -1) close(s);
    client->conn.source.set_fd(-1);
}

void client_close_gracefully(vnc_client *client, int wait_ms) {
    client_finish_sending(client);
    // Only the thread that ends the connection closes the socket, so s stays this connection's.
    const int s = client->conn.sock.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    uint8_t scratch[16384];
    while (s != -1) {
        const int left = ms_until(deadline);
        if (left <= 0 || poll_one(s, POLLIN, left) <= 0) break;
        const ssize_t n = recv(s, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // the server's end of stream: it has read all that was sent
    }
    client_close_socket(client);
}

void client_bound_sends(vnc_client *client, int wait_ms) {
    client->conn.send_limit_ms = wait_ms;
}

bool client_send_whole(vnc_client *client, const iovec *parts, int count, int stall_ms,
                       std::chrono::steady_clock::time_point deadline) {
    if (client->conn.tls.active())
        return client->conn.tls.send_whole(parts, count, stall_ms, deadline);
    const int s = client->conn.sock.load();
    if (s == -1) {
        errno = EBADF;
        return false;
    }
    return write_whole(s, parts, count, stall_ms, deadline);
}

int client_write_locked(vnc_client *client, const iovec *parts, int count) {
    // Checked under send_lock: a sender that found the old connection up must not write into the
    // handshake of the next one (the handshake writes without send_lock while connecting).
    if (client->conn.status.load() != VNC_STATUS_CONNECTED) return -1;
    const int s = client->conn.sock.load();
    if (s == -1) return -1;
    size_t n = 0;
    for (int i = 0; i < count; ++i) n += parts[i].iov_len;
    // No progress for the send time-out ends it, and so does a whole that takes longer than the
    // time-out and a second for every 64 KiB (a slow link still carries a long clipboard text).
    const int stall_ms = client->conn.send_limit_ms.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms) +
                          std::chrono::milliseconds(n / 64);
    if (client_send_whole(client, parts, count, stall_ms, deadline)) return 0;
    if (errno == ETIMEDOUT) {
        // The server stopped reading: the connection ends, so that no sender queues behind this
        // one without limit.
        int32_t connected = VNC_STATUS_CONNECTED;
        if (client->conn.running.exchange(0) != 0 &&
            client->conn.status.compare_exchange_strong(connected, VNC_STATUS_ERROR)) {
            client->conn.send_timed_out = true;
            set_error(client, "Send timed out: the server stopped reading");
        }
        client_shutdown_socket(client);
    }
    return -1;
}

int client_write_locked(vnc_client *client, const void *msg, size_t n) {
    const iovec part{const_cast<void *>(msg), n};
    return client_write_locked(client, &part, 1);
}

int client_write(vnc_client *client, const void *msg, size_t n) {
    std::lock_guard<std::mutex> guard(client->conn.send_lock);
    return client_write_locked(client, msg, n);
}
