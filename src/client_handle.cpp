// The client handle's life, the error texts, the version and process set-up.
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vnc_internal.h"
#include "vncdrive_version.h"

namespace {

// Creates and destroys client handles, keeps the error texts and takes a connection's socket down
// in steps. An error goes into the handle's buffer and a process-wide one, each under its own
// lock, and callers read a per-thread copy. The socket number sits in sock under sock_lock, with
// -1 meaning closed; closing first wakes blocked senders, then takes send_lock and sock_lock in
// that order.
char s_global_error[VNC_ERROR_SIZE];
std::mutex s_global_error_lock;

// Cuts a longer text to VNC_ERROR_SIZE - 1 bytes and ends it with a NUL. Passing it through "%s"
// keeps a percent sign in the text from being read as a format.
void copy_text(char *dst, const char *text) {
    std::snprintf(dst, VNC_ERROR_SIZE, "%s", text);
}

}  // namespace

// The handle's lock is released before the global one is taken, so the two are never held
// together. A null client sets only the global text.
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

// The global text stays as it was, so vnc_last_error can still return an error that the handle no
// longer shows.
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

// The descriptor stays open and sock keeps its number: a thread blocked on the socket wakes, and
// the number cannot be reused under it before client_close_socket closes it.
void client_shutdown_socket(vnc_client *client) {
    std::lock_guard<std::mutex> guard(client->sock_lock);
    int s = client->sock.load();
    if (s != -1) shutdown(s, SHUT_RDWR);
}

namespace {

// A socket closed with unread bytes resets the connection; reading them first avoids that.
void drain_unread(int s) {
    uint8_t scratch[4096];
    // Stops after 256 reads of 4096 bytes, 1 MiB, so a server that keeps sending cannot hold up
    // the close. MSG_DONTWAIT makes an empty queue end the loop at once.
    for (int i = 0; i < 256; ++i)
        if (recv(s, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) return;
}

}  // namespace

// Ends the sending side only, then polls until the kernel's send queue is empty or wait_ms has
// passed. The caller is not told which of the two happened.
void client_finish_sending(vnc_client *client, int wait_ms) {
    {
        std::lock_guard<std::mutex> guard(client->sock_lock);
        int s = client->sock.load();
        if (s == -1) return;
        shutdown(s, SHUT_WR);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        {
            // Taken afresh each round and free during the sleep, so another thread can close the
            // socket meanwhile; the -1 found here then ends the wait.
            std::lock_guard<std::mutex> guard(client->sock_lock);
            int s = client->sock.load();
            int queued = 0;
            if (s == -1 || ioctl(s, SIOCOUTQ, &queued) != 0 || queued <= 0) return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
        usleep(1000);
    }
}

void client_bound_sends(vnc_client *client, int wait_ms) {
    std::lock_guard<std::mutex> guard(client->sock_lock);
    int s = client->sock.load();
    if (s == -1) return;
    // Split because the microseconds must stay below a million: 2500 ms becomes 2 s and 500000 us.
    // The kernel takes a limit of zero as no time-out.
    timeval limit{wait_ms / 1000, (wait_ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void client_close_socket(vnc_client *client, bool drain) {
    // Wake a sender blocked in send() first, so that it lets go of send_lock.
    client_shutdown_socket(client);
    // Holding send_lock means that no sender is still using the descriptor when it is closed. The
    // shutdown above must come first, or a blocked send would keep this lock.
    std::lock_guard<std::mutex> senders(client->send_lock);
    std::lock_guard<std::mutex> guard(client->sock_lock);
    // Swapping in -1 lets only one caller get the descriptor, so a second close returns without
    // closing a number that may have been reused.
    int s = client->sock.exchange(-1);
    if (s == -1) return;
    if (drain) drain_unread(s);
    close(s);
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

// Disconnects before freeing the buffers. The inner block releases fb_lock before the delete,
// since a mutex must not be destroyed while held.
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

// The pointer stays valid on this thread, but the next call here overwrites its text. The text may
// come from any handle or thread.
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

// Has its own buffer, apart from vnc_last_error's, but shared by all handles on a thread: asking
// about a second handle replaces the first one's text.
const char *vnc_client_error(const vnc_client *client) {
    thread_local char snapshot[VNC_ERROR_SIZE];
    snapshot[0] = '\0';
    if (client == nullptr) return snapshot;
    auto *c = const_cast<vnc_client *>(client);  // only the error lock is taken
    std::lock_guard<std::mutex> guard(c->error_lock);
    std::memcpy(snapshot, c->last_error, sizeof snapshot);
    return snapshot;
}

int32_t vnc_client_os_error(const vnc_client *client) {
    return client == nullptr ? 0 : client->os_error.load();
}

int32_t vnc_set_connect_timeout(vnc_client *client, int timeout_ms) {
    // A null client can share this branch because set_error then writes the global text alone.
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

// The caller sets info->size beforehand, and no more than that many bytes are written, so a caller
// with a shorter struct is not overrun. Returns -1 while no greeting is recorded.
int32_t vnc_get_server_info(const vnc_client *client, vnc_server_info *info) {
    if (client == nullptr || info == nullptr || info->size < 4) return -1;
    auto *c = const_cast<vnc_client *>(client);  // only the error lock is taken
    std::lock_guard<std::mutex> guard(c->error_lock);
    if (c->server_info.greeting[0] == '\0') return -1;
    const size_t n = static_cast<size_t>(info->size) < sizeof *info
                         ? static_cast<size_t>(info->size)
                         : sizeof *info;
    // Saved because the copy can overwrite size with the stored struct's own value.
    const int32_t caller_size = info->size;
    std::memcpy(info, &c->server_info, n);
    info->size = caller_size;
    return 0;
}

int32_t vnc_platform_net_init(void) {
    // Writing to a connection the peer has closed would otherwise end the process; with the signal
    // ignored the write fails with an error instead. This holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void vnc_platform_net_cleanup(void) {}

}  // extern "C"
