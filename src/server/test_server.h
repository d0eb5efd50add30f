// The loopback test server as an object: each instance listens on its own 127.0.0.1 port, serves
// one connection at a time from a thread of its own, and records the input it receives. The
// exported vnc_test_server_* functions drive one default instance.
#ifndef VNCDRIVE_SERVER_TEST_SERVER_H
#define VNCDRIVE_SERVER_TEST_SERVER_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vnc_client.h"

#define TEST_SERVER_INTERNAL __attribute__((visibility("hidden")))

constexpr uint32_t TEST_SERVER_EVENT_KEY = 0;
constexpr uint32_t TEST_SERVER_EVENT_POINTER = 1;

// One recorded KeyEvent or PointerEvent; fields that do not belong to the kind are 0.
struct test_server_event {
    uint32_t kind;    // TEST_SERVER_EVENT_KEY or TEST_SERVER_EVENT_POINTER
    uint32_t keysym;  // key events
    int32_t down;     // key events: the down-flag byte as received
    int32_t x;        // pointer events
    int32_t y;        // pointer events
    int32_t buttons;  // pointer events: the button mask
};

// The newest key and pointer events a server received, in a fixed ring, exported as one line of
// JSON, oldest first. Any thread may record, reset and export.
class TEST_SERVER_INTERNAL test_server_recorder {
   public:
    // Capacity of the ring: the newest events are kept, older ones dropped.
    static constexpr int CAPACITY = 256;

    void record(const test_server_event &ev);
    void reset();
    // Writes the events as a JSON array with its NUL and empties the ring; returns the text's
    // length. -1 when buf is NULL, size is below 1 or the text does not fit: then the ring keeps
    // every event and buf holds as much of the text as fitted.
    int32_t take_json(char *buf, int size);

   private:
    std::mutex lock_;
    test_server_event ring_[CAPACITY] = {};
    int head_ = 0;  // slot that the next record fills
    int used_ = 0;  // valid slots, ending just before head_
};

// How long a server waits for a client's bytes: each read of the handshake, the rest of a message
// after its type byte, each encoding of a SetEncodings list. Tests lower them so that they do not
// wait out real seconds; the defaults are those of the exported server.
struct test_server_waits {
    int handshake_ms = 5000;
    int body_ms = 2000;
    int encoding_ms = 1000;
};

class TEST_SERVER_INTERNAL test_server {
   public:
    // Longest password kept, with its NUL; VNC Authentication uses only the first 8 bytes.
    static constexpr int PASSWORD_SIZE = 64;

    test_server() = default;
    ~test_server() { stop(); }
    test_server(const test_server &) = delete;
    test_server &operator=(const test_server &) = delete;

    // Listens on 127.0.0.1 port (only its low 16 bits count; 0 lets the system choose), a running
    // server stopped first, with VNC Authentication when password is non-empty. Clears the
    // recorded events. 0, or -1 when the port cannot be bound or the thread not started.
    int32_t start(int port, const char *password);
    // Stops serving and waits for the thread; 0 also when none runs.
    int32_t stop();
    // The scripted behaviour of the next connections (VNC_TEST_MODE_*); it lasts across starts.
    // -1 for an unknown mode.
    int32_t set_mode(int mode);
    // The port it listens on while it runs, else -1.
    int port() const { return port_.load(); }
    bool running() const { return running_.load(); }
    test_server_recorder &events() { return events_; }
    // The waits of connections accepted from now on.
    void set_waits(const test_server_waits &w) {
        std::lock_guard<std::mutex> guard(waits_lock_);
        waits_ = w;
    }
    test_server_waits waits() {
        std::lock_guard<std::mutex> guard(waits_lock_);
        return waits_;
    }

   private:
    static void *thread_main(void *self);
    void accept_loop();
    void serve_connection(int fd);
    int run_handshake(int fd);
    bool publish_connection(int fd);
    void drop_connection(int fd);
    int32_t stop_locked();
    // Serves one connection after its ServerInit until it is to be dropped; the caller closes fd.
    // In test_server_session.cpp.
    void serve_messages(int fd, int conn_mode);

    std::atomic<int> listen_sock_{-1};
    std::atomic<int> client_sock_{-1};
    std::atomic<bool> running_{false};
    std::atomic<int> mode_{VNC_TEST_MODE_NORMAL};
    std::atomic<int> port_{-1};
    // Start and stop run whole under lifecycle_lock_, from any threads. The server thread never
    // takes it, so stop may hold it while joining the thread. It guards the thread handle and its
    // flag; the password and the listening socket change only under it while no thread runs.
    std::mutex lifecycle_lock_;
    pthread_t thread_{};
    bool thread_active_ = false;
    char password_[PASSWORD_SIZE] = {};
    // Orders the thread's publish and close of client_sock_ against stop's shutdown of it, so stop
    // never shuts down a descriptor number that was closed and handed out again.
    std::mutex client_sock_lock_;
    test_server_recorder events_;
    std::mutex waits_lock_;
    test_server_waits waits_;
};

// The instance behind the exported vnc_test_server_* functions; it lives as long as the process.
TEST_SERVER_INTERNAL test_server &default_test_server();

#endif
