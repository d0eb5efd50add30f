#include "fuzz_sessions.h"

#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/client.h"

namespace vfuzz {

namespace {

constexpr int ACCEPT_TIMEOUT_MS = 10000;
constexpr int SETTLE_MS = 5000;
constexpr uint32_t MAX_CUT_TEXT = 0xFFFFF;
constexpr int MAX_ZRLE_RECTS = 255;
// Room for the deflated form of the longest tile data (65535 bytes) on a sync flush.
constexpr size_t PACK_ROOM = 65536 + 4096;

void put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes &b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

std::string fault(const char *format, long a = 0, long b = 0, long c = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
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
        size_t have = malloc_usable_size(c->screen.framebuffer);
        if (have < need) return fault("framebuffer of %ld bytes for %ld needed", have, need);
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

Bytes server_handshake(uint16_t w, uint16_t h) {
    // Greeting; one security type (None); SecurityResult OK; width and height (set below); a
    // pixel format that the client replaces with its own; a four-byte name.
    static constexpr uint8_t HANDSHAKE[] = {
        'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n', 1,   1,   0, 0,
        0,   0,   0,   0,   0,   0,   32,  24,  0,   1,   0,   255,  0,   255, 0, 255,
        16,  8,   0,   0,   0,   0,   0,   0,   0,   4,   'f', 'u',  'z', 'z'};
    Bytes b(HANDSHAKE, HANDSHAKE + sizeof HANDSHAKE);
    b[18] = static_cast<uint8_t>(w >> 8);
    b[19] = static_cast<uint8_t>(w);
    b[20] = static_cast<uint8_t>(h >> 8);
    b[21] = static_cast<uint8_t>(h);
    return b;
}

Bytes zrle_update_from_input(const uint8_t *data, size_t n) {
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return {};
    Bytes rects, packed;
    uint16_t count = 0;
    size_t pos = 0;
    while (n - pos >= 10 && count < MAX_ZRLE_RECTS) {
        const uint8_t *head = data + pos;
        size_t len = get16(head + 8);
        pos += 10;
        if (len > n - pos) len = n - pos;
        // Every rectangle ends on a sync flush, so later ones may refer back into earlier ones.
        packed.assign(PACK_ROOM, 0);
        z.next_in = const_cast<uint8_t *>(data + pos);
        z.avail_in = static_cast<uInt>(len);
        z.next_out = packed.data();
        z.avail_out = static_cast<uInt>(packed.size());
        deflate(&z, Z_SYNC_FLUSH);
        packed.resize(packed.size() - z.avail_out);
        pos += len;
        rects.insert(rects.end(), head, head + 8);
        put32(rects, 16);  // ZRLE
        put32(rects, static_cast<uint32_t>(packed.size()));
        rects.insert(rects.end(), packed.begin(), packed.end());
        ++count;
    }
    deflateEnd(&z);
    Bytes update = {0, 0};
    put16(update, count);
    update.insert(update.end(), rects.begin(), rects.end());
    return update;
}

std::string run_client_stream(const uint8_t *data, size_t n) {
    if (n < 4) return "";
    Bytes bytes = server_handshake(get16(data), get16(data + 2));
    bytes.insert(bytes.end(), data + 4, data + n);
    return run_client_session(bytes, nullptr);
}

std::string run_handshake(const uint8_t *data, size_t n) {
    if (n < 1) return "";
    Bytes bytes(data + 1, data + n);
    return run_client_session(bytes, (data[0] & 1) ? HANDSHAKE_PASSWORD : nullptr);
}

std::string run_zrle_rects(const uint8_t *data, size_t n) {
    if (n < 4) return "";
    Bytes bytes = server_handshake(get16(data), get16(data + 2));
    Bytes update = zrle_update_from_input(data + 4, n - 4);
    bytes.insert(bytes.end(), update.begin(), update.end());
    return run_client_session(bytes, nullptr);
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
