// vnc_connect and vnc_disconnect: the handle's life as one state machine under life_lock, so that
// any interleaving of connects and disconnects from any threads ends in a consistent handle.
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "client/client.h"

namespace {

// A sender stuck in send() may hold send_lock this long before the disconnect wakes it.
constexpr int STUCK_SENDER_WAIT_MS = 500;

// True once send_lock was free within wait_ms. It polls try_lock rather than use a timed lock:
// that goes through pthread_mutex_clocklock, which ThreadSanitizer does not intercept, so the
// acquisition goes unseen and the unlock is reported as one of an unlocked mutex.
bool wait_send_lock_free(vnc_client *client, int wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (client->conn.send_lock.try_lock()) {
            client->conn.send_lock.unlock();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void *worker_main(void *arg) {
    auto *c = static_cast<vnc_client *>(arg);
    pthread_setname_np(pthread_self(), "vnc-worker");  // as top -H and debuggers show it
    vnc_worker_proc(c);
    std::lock_guard<std::mutex> guard(c->life.lock);
    c->life.worker_exited = true;
    c->life.changed.notify_all();
    return nullptr;
}

// Waits until the worker has returned, at most until deadline; then joins it. Past the deadline
// the socket is shut down, which ends every read the worker can be waiting in.
void stop_worker(vnc_client *c, std::chrono::steady_clock::time_point deadline) {
    if (!c->life.worker_started) return;
    {
        std::unique_lock<std::mutex> lock(c->life.lock);
        if (!c->life.changed.wait_until(lock, deadline, [c] { return c->life.worker_exited; })) {
            lock.unlock();
            client_shutdown_socket(c);
        }
    }
    pthread_join(c->life.worker, nullptr);
    c->life.worker_started = false;
}

void set_cancel(vnc_client *c, bool value) {
    std::lock_guard<std::mutex> guard(c->conn.sock_lock);
    c->life.connect_cancelled = value;
    if (value && c->conn.sock.load() != -1) shutdown(c->conn.sock.load(), SHUT_RDWR);
}

bool is_cancelled(vnc_client *c) {
    std::lock_guard<std::mutex> guard(c->conn.sock_lock);
    return c->life.connect_cancelled;
}

void set_life(vnc_client *c, vnc_life life) {
    std::lock_guard<std::mutex> guard(c->life.lock);
    c->life.state = life;
    c->life.changed.notify_all();
}

}  // namespace

void close_connection(vnc_client *c) {
    // A sender stuck in send() to a server that stopped reading would hold send_lock for as long
    // as the server likes: from here on sends are bounded, and a stuck one is woken.
    client_bound_sends(c, STUCK_SENDER_WAIT_MS);
    // A sender still stuck is woken by the end of the client's direction, not by a shutdown of
    // both: reading must go on so that the close does not reset a server still writing.
    if (!wait_send_lock_free(c, STUCK_SENDER_WAIT_MS)) client_finish_sending(c);
    vnc_release_all_keys(c);
    c->conn.running = 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(c->settings.disconnect_wait_ms);
    // The server reads everything sent so far and then the end of the stream; the worker goes on
    // reading until then (the server's close wakes it) or leaves at its next message.
    client_finish_sending(c);
    stop_worker(c, deadline);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    client_close_gracefully(c, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    c->decoders.release();
}

namespace {

// Moves the handle into the connecting state for a connect or a probe (a connected one is
// disconnected first); false, with the text set, when the arguments are bad or another connect
// runs.
bool enter_connecting(vnc_client *client, const char *host, int port) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid connection arguments");
        return false;
    }
    // A TCP port is 16 bits: a larger number would be cut down to another server's port.
    if (host == nullptr || port <= 0 || port > 65535) {
        set_error(client, "Invalid connection arguments");
        return false;
    }
    std::unique_lock<std::mutex> lock(client->life.lock);
    client->life.changed.wait(lock, [client] { return client->life.state != vnc_life::closing; });
    if (client->life.state == vnc_life::connecting) {
        set_error(client, "Another vnc_connect is in progress on this handle");
        return false;
    }
    if (client->life.state == vnc_life::connected) {
        // A reconnect: the old connection ends as a disconnect would end it.
        client->life.state = vnc_life::closing;
        lock.unlock();
        close_connection(client);
        lock.lock();
    }
    client->life.state = vnc_life::connecting;
    client->conn.status = VNC_STATUS_CONNECTING;
    set_cancel(client, false);
    client->life.changed.notify_all();  // a disconnect waiting on a reconnect may cancel it
    return true;
}

}  // namespace

extern "C" {

int32_t vnc_connect(vnc_client *client, const char *host, int port, const char *password) {
    if (!enter_connecting(client, host, port)) return -1;
    if (run_handshake(client, host, port, password) != 0) {
        set_life(client, vnc_life::idle);
        return -1;
    }
    std::lock_guard<std::mutex> guard(client->life.lock);
    const char *failure = nullptr;
    if (is_cancelled(client)) {
        failure = "Connect cancelled by vnc_disconnect";
    } else {
        client->conn.running = 1;
        client->conn.status = VNC_STATUS_CONNECTED;
        client->life.worker_exited = false;
        if (pthread_create(&client->life.worker, nullptr, worker_main, client) == 0)
            client->life.worker_started = true;
        else
            failure = "Failed to start receive thread";
    }
    if (failure != nullptr) {
        client->conn.running = 0;
        client->decoders.release();
        set_error(client, failure);
        client_close_socket(client);
        client->conn.status = VNC_STATUS_ERROR;
        client->life.state = vnc_life::idle;
        client->life.changed.notify_all();
        return -1;
    }
    client->life.state = vnc_life::connected;
    client->life.changed.notify_all();
    return 0;
}

int32_t vnc_probe_security(vnc_client *client, const char *host, int port) {
    if (!enter_connecting(client, host, port)) return -1;
    const int r = run_probe(client, host, port);
    set_life(client, vnc_life::idle);
    return r == 1 ? 0 : -1;
}

int32_t vnc_disconnect(vnc_client *client) {
    if (client == nullptr) return -1;
    {
        std::unique_lock<std::mutex> lock(client->life.lock);
        for (;;) {
            if (client->life.state == vnc_life::connected) break;
            if (client->life.state == vnc_life::idle) {
                client->conn.status = VNC_STATUS_DISCONNECTED;
                return 0;
            }
            // A connect in progress is cancelled: its waits wake and it gives up. Another
            // disconnect (or a reconnect's close) is waited for.
            if (client->life.state == vnc_life::connecting) set_cancel(client, true);
            client->life.changed.wait(lock);
        }
        client->life.state = vnc_life::closing;
    }
    close_connection(client);
    std::lock_guard<std::mutex> guard(client->life.lock);
    client->conn.status = VNC_STATUS_DISCONNECTED;
    client->life.state = vnc_life::idle;
    client->life.changed.notify_all();
    return 0;
}

}  // extern "C"
