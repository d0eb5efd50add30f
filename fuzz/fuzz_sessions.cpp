#include "fuzz_sessions.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "client/client.h"

namespace vfuzz {

namespace {

constexpr int ACCEPT_TIMEOUT_MS = 10000;
constexpr int SETTLE_MS = 5000;
constexpr uint32_t MAX_CUT_TEXT = 0xFFFFF;

uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

std::string fault(const char *format, long a = 0, long b = 0, long c = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// True when every page of [p, p + n) is mapped in this process (mincore fails on any that is not).
bool pages_mapped(const void *p, size_t n) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(p) / page * page;
    const size_t length = reinterpret_cast<uintptr_t>(p) + n - start;
    std::vector<unsigned char> resident((length + page - 1) / page);
    return mincore(reinterpret_cast<void *>(start), length, resident.data()) == 0;
}

// The record left after a connection ended: framebuffer, dirty rectangle and clipboard must
// describe memory the handle really owns.
std::string check_client_record(vnc_client *c) {
    std::lock_guard<std::mutex> guard(c->screen.lock);
    const long w = c->screen.width, h = c->screen.height;
    if (w < 0 || h < 0 || w > 65535 || h > 65535) return fault("size %ld x %ld", w, h);
    if (c->screen.framebuffer != nullptr) {
        if (w == 0 || h == 0) return fault("a framebuffer with size %ld x %ld", w, h);
        if (c->screen.stride != w * 4)
            return fault("stride %ld for width %ld", c->screen.stride, w);
        size_t need = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
        size_t have = c->screen.framebuffer_mapped;
        if (have < need) return fault("framebuffer of %ld bytes for %ld needed", have, need);
        if (!pages_mapped(c->screen.framebuffer, need))
            return fault("framebuffer of %ld bytes not all mapped", need);
    } else if (w != 0 && h != 0) {
        return fault("size %ld x %ld without a framebuffer", w, h);
    }
    if (c->screen.dirty_valid) {
        if (!(0 <= c->screen.dirty_x0 && c->screen.dirty_x0 < c->screen.dirty_x1 &&
              c->screen.dirty_x1 <= w && 0 <= c->screen.dirty_y0 &&
              c->screen.dirty_y0 < c->screen.dirty_y1 && c->screen.dirty_y1 <= h))
            return fault("dirty rectangle x %ld..%ld y %ld.. outside the framebuffer",
                         c->screen.dirty_x0, c->screen.dirty_x1, c->screen.dirty_y0);
    }
    if (c->screen.clipboard != nullptr) {
        const long len = c->screen.clipboard_len;
        if (len < 0 || static_cast<uint32_t>(len) > MAX_CUT_TEXT)
            return fault("clipboard length %ld", len);
        if (malloc_usable_size(c->screen.clipboard) < static_cast<size_t>(len) + 1)
            return fault("clipboard buffer smaller than its length %ld", len);
        if (c->screen.clipboard[len] != '\0') return fault("clipboard text without its NUL");
    } else if (c->screen.clipboard_len != 0) {
        return fault("clipboard length %ld without a text", c->screen.clipboard_len);
    }
    if (strnlen(c->conn.desktop_name, VNC_NAME_SIZE) >= static_cast<size_t>(VNC_NAME_SIZE))
        return fault("desktop name without its NUL");
    return "";
}

// The worker shuts its socket down (which the server side sees) a moment before it lets go of
// the descriptor; waits for that moment with a deadline.
bool wait_socket_released(vnc_client *c) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SETTLE_MS);
    while (c->conn.sock.load() != -1 || c->conn.status.load() == VNC_STATUS_CONNECTED) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// Once the server side has seen the client close, the client must have ended its connection.
std::string check_client_ended(vnc_client *c, int connect_result) {
    wait_socket_released(c);
    if (c->conn.status.load() != VNC_STATUS_ERROR)
        return fault("status %ld after the server closed (connect gave %ld)", c->conn.status.load(),
                     connect_result);
    if (c->conn.sock.load() != -1) return fault("socket %ld still held", c->conn.sock.load());
    // Every ending of a running connection leaves its reason.
    if (connect_result == 0 && client_error_empty(c)) return "the worker ended without a text";
    return check_client_record(c);
}

// Connects a fresh client to the shared listener, whose accepted connection plays server_bytes.
std::string run_client_session(const Bytes &server_bytes, const char *password) {
    const Listener &l = shared_listener();
    vnc_client *c = vnc_create();
    if (c == nullptr) return "vnc_create failed";
    PumpResult pumped;
    bool accepted = false;
    std::thread server([&] {
        int fd = accept_one(l, ACCEPT_TIMEOUT_MS);
        if (fd < 0) return;
        accepted = true;
        pumped = pump(fd, server_bytes.data(), server_bytes.size());
        close(fd);
    });
    int rc = vnc_connect(c, "127.0.0.1", l.port, password);
    server.join();
    std::string result;
    if (!accepted)
        result = "the client never connected";
    else if (pumped.hung)
        result = fault("hang: the client kept the connection open %ld ms after the input ended",
                       HANG_LIMIT_MS);
    else
        result = check_client_ended(c, rc);
    vnc_destroy(c);
    return result;
}

// The library's test server on a port that the system picks, started once per process and
// stopped at exit.
int test_server_port() {
    static const int port = [] {
        if (vnc_test_server_start(0, nullptr) != 0) return -1;
        std::atexit([] { vnc_test_server_stop(); });
        return static_cast<int>(vnc_test_server_port());
    }();
    return port;
}

// The client side of the test server's handshake, checking the bytes the server must send.
std::string client_handshake(int fd, int mode) {
    char version[12];
    if (!read_exact(fd, version, 12)) return "test server: no greeting";
    if (std::memcmp(version, "RFB 003.008\n", 12) != 0) return "test server: wrong greeting";
    if (!write_all(fd, "RFB 003.008\n", 12)) return "test server: version not taken";
    uint8_t types[2];
    if (!read_exact(fd, types, 2) || types[0] != 1 || types[1] != 1)
        return "test server: security list is not [None]";
    const uint8_t none = 1;
    if (!write_all(fd, &none, 1)) return "test server: choice not taken";
    uint8_t result[4];
    if (!read_exact(fd, result, 4) || std::memcmp(result, "\0\0\0\0", 4) != 0)
        return "test server: no SecurityResult OK";
    const uint8_t shared = 1;
    if (!write_all(fd, &shared, 1)) return "test server: ClientInit not taken";
    uint8_t init[24];
    if (!read_exact(fd, init, 24)) return "test server: no ServerInit";
    const bool zero = mode == VNC_TEST_MODE_ZERO_SIZE;
    if (get16(init) != (zero ? 0 : 640) || get16(init + 2) != (zero ? 0 : 480))
        return fault("test server: ServerInit size %ld x %ld in mode %ld", get16(init),
                     get16(init + 2), mode);
    uint32_t name_len = rfb::be32(init + 20);
    char name[64];
    if (name_len >= sizeof name || !read_exact(fd, name, name_len))
        return fault("test server: desktop name of %ld bytes", name_len);
    return "";
}

// The recorded events as JSON: one array, the length as returned.
std::string check_event_export() {
    static char json[1 << 16];
    int32_t len = vnc_test_server_get_events(json, sizeof json);
    if (len < 2 || static_cast<size_t>(len) >= sizeof json)
        return fault("event export length %ld", len);
    if (std::strlen(json) != static_cast<size_t>(len)) return "event export length mismatch";
    if (json[0] != '[' || json[len - 1] != ']') return "event export is not an array";
    return "";
}

}  // namespace

namespace {

// The extensions' state: only announced features are said to be spoken, and a layout is held
// only once the server has shown it speaks ExtendedDesktopSize.
std::string check_extensions(vnc_client *c) {
    const int32_t spoken = c->conn.server_features.load();
    if ((spoken & ~c->conn.features_announced) != 0)
        return fault("features %ld spoken, %ld announced", static_cast<long>(spoken),
                     static_cast<long>(c->conn.features_announced));
    std::lock_guard<std::mutex> guard(c->layout.lock);
    if (c->layout.count < 0 || c->layout.count > VNC_MAX_SCREENS)
        return fault("layout of %ld screens", static_cast<long>(c->layout.count));
    if (c->layout.count > 0 && (spoken & VNC_FEATURE_DESKTOP_RESIZE) == 0)
        return "a layout without the feature";
    return "";
}

// The worker over the input as client_stream runs it, with the given extensions announced.
std::string run_worker_from_memory(const uint8_t *data, size_t n, int32_t features) {
    if (n < 4) return "";
    const uint16_t w = get16(data), h = get16(data + 2);
    vnc_client *c = vnc_create();
    if (c == nullptr) return "vnc_create failed";
    // A size the handshake refuses never reaches the worker.
    char text[96];
    bool allocated =
        w != 0 && h != 0 &&
        desktop_size_allowed(w, h, c->settings.max_framebuffer_pixels.load(), text, sizeof text);
    if (allocated) {
        std::lock_guard<std::mutex> guard(c->screen.lock);
        allocated = screen_resize(c->screen, w, h);
    }
    std::string result;
    if (allocated) {
        // The state the handshake leaves, with the server's bytes in memory and no socket: every
        // send fails quietly, and the end of the input is the server's end of stream.
        c->decoders.reset();
        c->conn.features_announced = features;
        in_attach_memory(&c->conn.in, data + 4, n - 4);
        c->conn.running = 1;
        c->conn.status = VNC_STATUS_CONNECTED;
        vnc_worker_proc(c);
        if (c->conn.status.load() != VNC_STATUS_ERROR)
            result = fault("status %ld after the input ended", c->conn.status.load());
        else if (client_error_empty(c))
            result = "the worker ended without a text";
        else if (in_offset(&c->conn.in) > n - 4)
            result = fault("the worker read to %ld of %ld bytes",
                           static_cast<long>(in_offset(&c->conn.in)), static_cast<long>(n - 4));
        else
            result = check_client_record(c);
        if (result.empty()) result = check_extensions(c);
        c->decoders.release();
    }
    vnc_destroy(c);
    return result;
}

}  // namespace

std::string run_client_stream(const uint8_t *data, size_t n) {
    return run_worker_from_memory(data, n, 0);
}

std::string run_client_extensions(const uint8_t *data, size_t n) {
    return run_worker_from_memory(data, n, VNC_FEATURE_QEMU_KEYS | VNC_FEATURE_DESKTOP_RESIZE);
}

std::string run_handshake(const uint8_t *data, size_t n) {
    if (n < 1) return "";
    Bytes bytes(data + 1, data + n);
    return run_client_session(bytes, (data[0] & 1) ? HANDSHAKE_PASSWORD : nullptr);
}

std::string run_server_messages(const uint8_t *data, size_t n) {
    if (n < 1) return "";
    // Modes 3 and 5 are left out: whatever the client sent, each request there costs a 1 MiB
    // answer or a 300 ms pause, and the client's bytes meet the same message loop in every mode.
    static constexpr int MODES[] = {VNC_TEST_MODE_NORMAL, VNC_TEST_MODE_BAD_ENCODING,
                                    VNC_TEST_MODE_RRE_OVERFLOW, VNC_TEST_MODE_ZERO_SIZE};
    const int mode = MODES[data[0] % 4];
    const int port = test_server_port();
    if (port < 0) return "the test server did not start";
    vnc_test_server_set_mode(mode);
    int fd = connect_loopback(port);
    if (fd < 0) return "cannot connect to the test server";
    std::string result = client_handshake(fd, mode);
    if (result.empty()) {
        PumpResult pumped = pump(fd, data + 1, n - 1);
        if (pumped.hung)
            result = fault("hang: the test server kept the connection open %ld ms after the input",
                           HANG_LIMIT_MS);
        else if (!pumped.peer_closed)
            result = "the connection to the test server failed";
    }
    close(fd);
    if (result.empty()) result = check_event_export();
    return result;
}

}  // namespace vfuzz
