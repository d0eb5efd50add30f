// The client handle's life, the error texts, the version and process set-up.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/client.h"
#include "vncdrive_version.h"

namespace {

char s_global_error[VNC_ERROR_SIZE];
std::mutex s_global_error_lock;

void copy_text(char *dst, const char *text) {
    std::snprintf(dst, VNC_ERROR_SIZE, "%s", text);
}

}  // namespace

void set_error(vnc_client *client, const char *text) {
    if (text == nullptr) text = "";
    if (client != nullptr) set_client_error_only(client, text);
    std::lock_guard<std::mutex> guard(s_global_error_lock);
    copy_text(s_global_error, text);
}

void set_client_error_only(vnc_client *client, const char *text) {
    std::lock_guard<std::mutex> guard(client->error_lock);
    copy_text(client->last_error, text);
}

void clear_client_error(vnc_client *client) {
    std::lock_guard<std::mutex> guard(client->error_lock);
    client->last_error[0] = '\0';
}

bool client_error_empty(vnc_client *client) {
    std::lock_guard<std::mutex> guard(client->error_lock);
    return client->last_error[0] == '\0';
}

void decoder_error(vnc_client *client, const char *text) {
    client->decoder_reported = true;
    set_error(client, text);
}

void client_shutdown_socket(vnc_client *client) {
    std::lock_guard<std::mutex> guard(client->sock_lock);
    int s = client->sock.load();
    if (s != -1) shutdown(s, SHUT_RDWR);
}

void client_finish_sending(vnc_client *client) {
    std::lock_guard<std::mutex> guard(client->sock_lock);
    int s = client->sock.load();
    if (s != -1) shutdown(s, SHUT_WR);
}

void client_close_gracefully(vnc_client *client, int wait_ms) {
    client_finish_sending(client);
    // Only the thread that ends the connection closes the socket, so s stays this connection's.
    const int s = client->sock.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    uint8_t scratch[16384];
    while (s != -1) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{s, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = recv(s, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // the server's end of stream: it has read all that was sent
    }
    client_close_socket(client);
}

void client_bound_sends(vnc_client *client, int wait_ms) {
    client->send_limit_ms = wait_ms;
}

namespace {

// The whole message, unless a wait makes no progress for stall_ms or the whole takes past
// deadline: a server that stops reading, or reads a byte now and then, holds a sender (and every
// sender queued behind it on send_lock) only that long.
bool write_bounded(int s, const uint8_t *p, size_t n, int stall_ms,
                   std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        ssize_t r = send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd w{s, POLLOUT, 0};
        int ready = left <= 0 ? 0 : poll(&w, 1, static_cast<int>(std::min<long>(left, stall_ms)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

}  // namespace

int client_write_locked(vnc_client *client, const void *msg, size_t n) {
    // Checked under send_lock: a sender that found the old connection up must not write into the
    // handshake of the next one (the handshake writes without send_lock while connecting).
    if (client->status.load() != VNC_STATUS_CONNECTED) return -1;
    int s = client->sock.load();
    if (s == -1) return -1;
    // No progress for the send time-out ends it, and so does a whole that takes longer than the
    // time-out and a second for every 64 KiB (a slow link still carries a long clipboard text).
    const int stall_ms = client->send_limit_ms.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms) +
                          std::chrono::milliseconds(n / 64);
    if (write_bounded(s, static_cast<const uint8_t *>(msg), n, stall_ms, deadline)) return 0;
    if (errno == ETIMEDOUT) {
        // The server stopped reading: the connection ends, so that no sender queues behind this
        // one without limit.
        int32_t connected = VNC_STATUS_CONNECTED;
        if (client->running.exchange(0) != 0 &&
            client->status.compare_exchange_strong(connected, VNC_STATUS_ERROR)) {
            client->send_timed_out = true;
            set_error(client, "Send timed out: the server stopped reading");
        }
        client_shutdown_socket(client);
    }
    return -1;
}

int client_write(vnc_client *client, const void *msg, size_t n) {
    std::lock_guard<std::mutex> guard(client->send_lock);
    return client_write_locked(client, msg, n);
}

void caller_lock_framebuffer(vnc_client *client) {
    client->fb_waiters.fetch_add(1);
    client->fb_lock.lock();
    client->fb_waiters.fetch_sub(1);
}

void client_close_socket(vnc_client *client) {
    // Wake a sender blocked in send() first, so that it lets go of send_lock.
    client_shutdown_socket(client);
    std::lock_guard<std::mutex> senders(client->send_lock);
    std::lock_guard<std::mutex> guard(client->sock_lock);
    int s = client->sock.exchange(-1);
    if (s != -1) close(s);
}

extern "C" {

vnc_client *vnc_create(void) {
    vnc_platform_net_init();
    vnc_client *client = new (std::nothrow) vnc_client();
    if (client == nullptr) {
        set_error(nullptr, "Out of memory creating VNC client");
        return nullptr;
    }
    return client;
}

void vnc_destroy(vnc_client *client) {
    if (client == nullptr) return;
    vnc_disconnect(client);
    {
        std::lock_guard<std::mutex> guard(client->fb_lock);
        std::free(client->framebuffer);
        client->framebuffer = nullptr;
        std::free(client->clipboard);
        client->clipboard = nullptr;
    }
    delete client;
}

int32_t vnc_get_status(const vnc_client *client) {
    if (client == nullptr) return -1;
    return client->status.load();
}

const char *vnc_last_error(void) {
    // A per-thread snapshot: another thread's later report never rewrites text being read.
    thread_local char snapshot[VNC_ERROR_SIZE];
    std::lock_guard<std::mutex> guard(s_global_error_lock);
    std::memcpy(snapshot, s_global_error, sizeof snapshot);
    return snapshot;
}

const char *vnc_version(void) {
    return VNCDRIVE_VERSION;
}

const char *vnc_client_error(const vnc_client *client) {
    thread_local char snapshot[VNC_ERROR_SIZE];
    snapshot[0] = '\0';
    if (client == nullptr) return snapshot;
    auto *c = const_cast<vnc_client *>(client);  // only the error lock is taken
    std::lock_guard<std::mutex> guard(c->error_lock);
    std::memcpy(snapshot, c->last_error, sizeof snapshot);
    return snapshot;
}

int32_t vnc_sync(vnc_client *client, int timeout_ms) {
    if (client == nullptr || timeout_ms < 0) {
        set_error(client, "Invalid sync arguments");
        return -1;
    }
    if (client->sock.load() == -1 || client->status.load() != VNC_STATUS_CONNECTED) {
        set_error(client, "Not connected");
        return -1;
    }
    const int r = sync_with_server(client, timeout_ms);
    if (r == 1) set_error(client, "Timed out waiting for the server");
    if (r < 0 && client_error_empty(client)) set_error(client, "Connection ended while waiting");
    return r == 0 ? 0 : -1;
}

int32_t vnc_client_os_error(const vnc_client *client) {
    return client == nullptr ? 0 : client->os_error.load();
}

int32_t vnc_set_connect_timeout(vnc_client *client, int timeout_ms) {
    if (client == nullptr || timeout_ms < 1) {
        set_error(client, "Invalid connect timeout");
        return -1;
    }
    client->connect_timeout_ms = timeout_ms;
    return 0;
}

int32_t vnc_set_max_framebuffer_pixels(vnc_client *client, int32_t max_pixels) {
    if (client == nullptr || max_pixels < 1) {
        set_error(client, "Invalid framebuffer limit");
        return -1;
    }
    client->max_framebuffer_pixels = max_pixels;
    return 0;
}

int32_t vnc_set_refuse_empty_password(vnc_client *client, int refuse) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    client->refuse_empty_password = refuse != 0;
    return 0;
}

int32_t vnc_get_server_info(const vnc_client *client, vnc_server_info *info) {
    if (client == nullptr || info == nullptr || info->size < 4) return -1;
    auto *c = const_cast<vnc_client *>(client);  // only the error lock is taken
    std::lock_guard<std::mutex> guard(c->error_lock);
    if (c->server_info.greeting[0] == '\0') return -1;
    const size_t n = static_cast<size_t>(info->size) < sizeof *info
                         ? static_cast<size_t>(info->size)
                         : sizeof *info;
    const int32_t caller_size = info->size;
    std::memcpy(info, &c->server_info, n);
    info->size = caller_size;
    return 0;
}

int32_t vnc_platform_net_init(void) {
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void vnc_platform_net_cleanup(void) {}

}  // extern "C"
