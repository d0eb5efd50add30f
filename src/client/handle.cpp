// The client handle's creation and end, its status, its settings, the version and process set-up.
#include <signal.h>

#include <cstdlib>
#include <new>

#include "client/client.h"
#include "vncdrive_version.h"

extern "C" {

// Creates and destroys the client handle, stores its connection settings and waits for the server
// on request. Creation also sets up process-wide signal handling, and allocation failure comes
// back as null with a text rather than as an exception. Most setters here validate, store and
// return, and a later connect reads the values.
vnc_client *vnc_create(void) {
    vnc_platform_net_init();
    vnc_client *client = nullptr;
    try {
        client = new vnc_client();  // its parts allocate too, not only the handle
    } catch (const std::bad_alloc &) {
    }
    if (client == nullptr) {
        set_error(nullptr, "Out of memory creating VNC client");
        return nullptr;
    }
    return client;
}

void vnc_destroy(vnc_client *client) {
    if (client == nullptr) return;
    // Comes first, so the connection is ended before the screen and the handle are freed.
    vnc_disconnect(client);
    {
        // This scope releases the lock before delete, since the mutex is part of the handle and
        // must not be destroyed while held.
        std::lock_guard<std::mutex> guard(client->screen.lock);
        screen_release(client->screen);
    }
    pointer_forget(client->pointer);
    delete client;
}

int32_t vnc_get_status(const vnc_client *client) {
    if (client == nullptr) return -1;
    return client->conn.status.load();
}

const char *vnc_version(void) {
    return VNCDRIVE_VERSION;
}

int32_t vnc_sync(vnc_client *client, int timeout_ms) {
    if (client == nullptr || timeout_ms < 0) {
        // A null client is fine here: set_error then writes the process-wide text alone.
        set_error(client, "Invalid sync arguments");
        return -1;
    }
    if (!client_connected(client)) {
        set_error(client, "Not connected");
        return -1;
    }
    const int r = sync_with_server(client, timeout_ms);
    if (r == 1) set_error(client, "Timed out waiting for the server");
    // Keeps a more specific text already recorded for the ending; the general one only fills an
    // empty slot.
    if (r < 0 && client_error_empty(client)) set_error(client, "Connection ended while waiting");
    return r == 0 ? 0 : -1;
}

int32_t vnc_set_connect_timeout(vnc_client *client, int timeout_ms) {
    if (client == nullptr || timeout_ms < 1) {
        set_error(client, "Invalid connect timeout");
        return -1;
    }
    client->settings.connect_timeout_ms = timeout_ms;
    return 0;
}

int32_t vnc_set_max_framebuffer_pixels(vnc_client *client, int32_t max_pixels) {
    if (client == nullptr || max_pixels < 1) {
        set_error(client, "Invalid framebuffer limit");
        return -1;
    }
    // Compared with the server's desktop size during the handshake, before the framebuffer is
    // allocated.
    client->settings.max_framebuffer_pixels = max_pixels;
    return 0;
}

int32_t vnc_set_refuse_empty_password(vnc_client *client, int refuse) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    client->settings.refuse_empty_password = refuse != 0;
    return 0;
}

int32_t vnc_platform_net_init(void) {
    // Writing to a socket whose peer has closed would otherwise kill the process by default. This
    // applies to the whole process and replaces its earlier SIGPIPE handler, again at each
    // vnc_create.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void vnc_platform_net_cleanup(void) {}

}  // extern "C"
