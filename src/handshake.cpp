// vnc_connect: resolution, TCP connection and the RFB handshake; vnc_disconnect.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include "vnc_internal.h"

namespace {

// Connects a client to an RFB server and takes the connection down again. vnc_connect runs the
// exchange in its fixed order: TCP, version, security, ClientInit and ServerInit, framebuffer,
// pixel format and encodings, then the worker thread. Once the socket is open, a failure that ends
// the handshake goes through fail(), which closes it, so callers only pass -1 on. Facts about the
// server are written under error_lock, the framebuffer under fb_lock. vnc_disconnect wakes a
// blocked sender or worker first, then joins the thread, and only then closes the socket and frees
// the inflate state.
constexpr int VERSION_TIMEOUT_MS = 10000;
constexpr int NAME_DISCARD_TIMEOUT_MS = 1000;
constexpr int NAME_DISCARD_PIECE = 64;
constexpr int MAX_REASON = 511;
constexpr int DISCONNECT_FLUSH_MS = 500;

constexpr uint8_t SET_PIXEL_FORMAT[20] = {0, 0,   0, 0,   32, 24, 0, 1, 0, 255,
                                          0, 255, 0, 255, 16, 8,  0, 0, 0, 0};
constexpr int32_t ENCODINGS[] = {16, 5, 2, 1, 0, -223};

// Ends a failed handshake: the socket is closed and the status says why it stopped.
int fail(vnc_client *client, const char *text) {
    // A null text keeps the error already set; refuse_with_reason relies on this so that the
    // server's own words survive.
    if (text != nullptr) set_error(client, text);
    client_close_socket(client);
    client->status = VNC_STATUS_ERROR;
    return -1;
}

int read_exact(vnc_client *client, void *buf, uint64_t n, int timeout_ms = VNC_READ_TIMEOUT_MS) {
    return vnc_sock_read_exact(client->sock, buf, n, timeout_ms);
}

int write_exact(vnc_client *client, const void *buf, uint64_t n) {
    return vnc_sock_write_exact(client->sock, buf, n);
}

// A refusal: the server's reason goes into the client's own text only; an unreadable or
// implausible length leaves both texts alone.
int refuse_with_reason(vnc_client *client) {
    uint8_t len_bytes[4];
    if (read_exact(client, len_bytes, 4) != 0) return fail(client, nullptr);
    uint32_t len = be32(len_bytes);
    // 511 bytes is the longest reason that still leaves room for the terminator in the 512-byte
    // buffer; a length of 512 is turned down before anything is read into it.
    if (len == 0 || len > MAX_REASON) return fail(client, nullptr);
    char reason[MAX_REASON + 1] = {};
    // The result is not checked: the buffer starts out zeroed, so a failed read still leaves a
    // terminated string.
    read_exact(client, reason, len);
    reason[len] = '\0';
    set_client_error_only(client, reason);
    return fail(client, nullptr);
}

// connect() in blocking mode. A signal does not fail it: the connection goes on being made in
// the background, so the wait for its outcome resumes.
int connect_blocking(int s, const sockaddr *addr, socklen_t len) {
    if (connect(s, addr, len) == 0) return 0;
    if (errno != EINTR) return -1;
    for (;;) {
        pollfd p{s, POLLOUT, 0};
        int r = poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // Writability only says that the attempt has ended; whether it succeeded is in SO_ERROR.
        // It is copied to errno below so that the caller finds the cause in the same place as
        // after a direct connect() failure.
        int error = 0;
        socklen_t error_len = sizeof error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) return -1;
        if (error == 0) return 0;
        errno = error;
        return -1;
    }
}

// Tries the resolved addresses, IPv4 or IPv6, in the order given until one connects. os_error
// starts at 0 and takes the errno of each failed connect, so it stays 0 when resolution fails and
// can be non-zero even after a success, if an earlier address failed.
int open_connection(vnc_client *client, const char *host, int port) {
    char port_text[16];
    std::snprintf(port_text, sizeof port_text, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    client->os_error = 0;
    if (getaddrinfo(host, port_text, &hints, &list) != 0 || list == nullptr) {
        if (list != nullptr) freeaddrinfo(list);
        set_error(client, "Failed to resolve host");
        client->status = VNC_STATUS_ERROR;
        return -1;
    }
    int sock = -1;
    for (addrinfo *a = list; a != nullptr; a = a->ai_next) {
        // Close-on-exec: a caller that starts another program does not hand it the connection.
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        int one = 1;
        // Without this, small messages could be held back until earlier data is acknowledged.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect_blocking(s, a->ai_addr, a->ai_addrlen) == 0) {
            sock = s;
            break;
        }
        // Saved before close(), which may overwrite errno.
        client->os_error = errno;
        close(s);
    }
    freeaddrinfo(list);
    if (sock < 0) {
        set_error(client, "Could not connect to VNC server");
        client->status = VNC_STATUS_ERROR;
        return -1;
    }
    // Stored only on success, so the failures above set the status themselves instead of calling
    // fail(): the client has no new socket to close.
    client->sock = sock;
    return 0;
}

// What the handshake learns goes into server_info as it goes (vnc_get_server_info).
template <typename F>
void note_info(vnc_client *client, F &&write) {
    // The callback runs with error_lock held, so it must not do anything that locks it again.
    std::lock_guard<std::mutex> guard(client->error_lock);
    write(client->server_info);
}

// Clears server_info before filling it, so it has to come before the other notes of a handshake.
// An attempt that fails before the greeting arrives leaves the previous server's facts in place.
void note_greeting(vnc_client *client, const uint8_t greeting[12], int version) {
    note_info(client, [&](vnc_server_info &info) {
        info = vnc_server_info{};
        info.size = sizeof info;
        for (int i = 0; i < 12; ++i) {
            char ch = static_cast<char>(greeting[i]);
            // Keeps printable ASCII, ends the text at a newline in the twelfth byte and turns
            // other bytes into '?': "RFB 003.008\n" is stored as "RFB 003.008".
            info.greeting[i] = ch >= 0x20 && ch < 0x7F ? ch : (i == 11 && ch == '\n' ? '\0' : '?');
        }
        if (info.greeting[0] == '\0') info.greeting[0] = '?';
        info.version_minor = version;
    });
}

// Runs before the zero-size check in vnc_connect, so a size that gets refused can still be seen in
// server_info.
void note_server_init(vnc_client *client, const uint8_t init[24]) {
    note_info(client, [&](vnc_server_info &info) {
        info.width = be16(init);
        info.height = be16(init + 2);
        info.bits_per_pixel = init[4];
        info.depth = init[5];
        info.big_endian = init[6] != 0;
        info.true_colour = init[7] != 0;
        info.red_max = be16(init + 8);
        info.green_max = be16(init + 10);
        info.blue_max = be16(init + 12);
        info.red_shift = init[14];
        info.green_shift = init[15];
        info.blue_shift = init[16];
    });
}

// The minor number alone decides, mapped onto the three versions spoken here: 003.889 gives 8,
// 003.007 gives 7 and 003.005 gives 3. A greeting that does not parse counts as 8.
int choose_version(const uint8_t greeting[12]) {
    char text[13];
    std::memcpy(text, greeting, 12);
    text[12] = '\0';
    int major = 3, minor = 8;
    if (std::sscanf(text, "RFB %d.%d\n", &major, &minor) < 2) minor = 8;
    if (minor > 7) return 8;
    return minor == 7 ? 7 : 3;
}

// What is left to do before ClientInit: challenge and result, the result alone, or neither.
enum class after_security { auth_then_result, result, client_init };

// Security negotiation; returns -1 after a failure was reported.
int negotiate_security(vnc_client *client, int version, bool has_password, after_security *next) {
    // In this version the server alone picks the type and sends it as one 32-bit word, so nothing
    // is chosen or written back.
    if (version == 3) {
        uint8_t type_bytes[4];
        if (read_exact(client, type_bytes, 4) != 0)
            return fail(client, "Failed to read RFB 3.3 security type");
        uint32_t type = be32(type_bytes);
        note_info(client, [&](vnc_server_info &info) {
            info.security_type_count = 1;
            info.security_types[0] = static_cast<uint8_t>(type);
            info.security_type = static_cast<int32_t>(type & 0xFF);
        });
        if (type == 0) return refuse_with_reason(client);
        // Stops before a challenge would be answered without a password.
        if ((type & 0xFF) == 2 && !has_password && client->refuse_empty_password)
            return fail(client, "Server requires a password");
        *next = (type & 0xFF) == 2 ? after_security::auth_then_result : after_security::client_init;
        return 0;
    }
    uint8_t count = 0;
    if (read_exact(client, &count, 1) != 0)
        return fail(client, "Failed to read security types count");
    if (count == 0) return refuse_with_reason(client);
    // 255 is the largest value the one-byte count can hold, so the read below always fits.
    uint8_t types[255];
    if (read_exact(client, types, count) != 0) return fail(client, nullptr);
    note_info(client, [&](vnc_server_info &info) {
        info.security_type_count = count;
        std::memcpy(info.security_types, types, count);
    });
    bool none = false, vnc_auth = false;
    for (int i = 0; i < count; ++i) {
        none |= types[i] == 1;
        vnc_auth |= types[i] == 2;
    }
    // The preference follows the password. An offer of {1, 2} gives 2 with a password and 1
    // without; an offer of {1} gives 1 even with a password, which then goes unused. 0 means that
    // neither type was offered.
    uint8_t chosen = 0;
    if (has_password)
        chosen = vnc_auth ? 2 : (none ? 1 : 0);
    else
        chosen = none ? 1 : (vnc_auth ? 2 : 0);
    if (chosen == 0) return fail(client, "No compatible RFB security type supported by server");
    if (chosen == 2 && !has_password && client->refuse_empty_password)
        return fail(client, "Server requires a password");
    note_info(client, [&](vnc_server_info &info) { info.security_type = chosen; });
    if (write_exact(client, &chosen, 1) != 0)
        return fail(client, "Failed to send chosen security type");
    // Type 1 is followed by a SecurityResult only from version 8 on; waiting for one in version 7
    // would stall until the read timed out.
    if (chosen == 2)
        *next = after_security::auth_then_result;
    else
        *next = version == 8 ? after_security::result : after_security::client_init;
    return 0;
}

int authenticate(vnc_client *client, const char *password) {
    uint8_t challenge[16], response[16];
    if (read_exact(client, challenge, 16) != 0)
        return fail(client, "Failed to read VNC auth challenge");
    vnc_des_encrypt_challenge(challenge, password, response);
    if (write_exact(client, response, 16) != 0)
        return fail(client, "Failed to send VNC auth response");
    return 0;
}

// Any non-zero word is a refusal, and the connection is closed without reading what may follow it.
int read_security_result(vnc_client *client) {
    uint8_t result[4];
    if (read_exact(client, result, 4) != 0) return fail(client, "Failed to read SecurityResult");
    if (be32(result) != 0) return fail(client, "VNC Authentication failed");
    return 0;
}

// The desktop name: up to 127 bytes kept, the rest read and dropped until a read fails.
void read_desktop_name(vnc_client *client, uint32_t length) {
    if (length == 0) return;
    uint32_t keep = length < VNC_NAME_SIZE - 1 ? length : VNC_NAME_SIZE - 1;
    char name[VNC_NAME_SIZE] = {};
    if (read_exact(client, name, keep) != 0) return;
    name[keep] = '\0';
    // Copied only once the whole kept part has arrived, so a failed read leaves the earlier name
    // untouched.
    std::memcpy(client->desktop_name, name, sizeof name);
    uint8_t scratch[NAME_DISCARD_PIECE];
    // The remainder must be consumed because the server's next message starts right after it. For
    // a length of 200, 127 bytes are kept and the other 73 are dropped as 64 and 9.
    uint64_t rest = length - keep;
    while (rest > 0) {
        uint64_t piece = rest < NAME_DISCARD_PIECE ? rest : NAME_DISCARD_PIECE;
        if (read_exact(client, scratch, piece, NAME_DISCARD_TIMEOUT_MS) != 0) return;
        rest -= piece;
    }
}

// Replaces the framebuffer with a zero-filled one of the server's size; false without memory.
bool allocate_framebuffer(vnc_client *client, uint16_t w, uint16_t h) {
    // Held throughout, so that whoever takes fb_lock sees the buffer and its dimensions change
    // together.
    std::lock_guard<std::mutex> guard(client->fb_lock);
    std::free(client->framebuffer);
    // The cast matters: 65535 * 65535 does not fit in an int. The old buffer is already gone, so
    // on failure the dimensions drop to 0 to match the null pointer.
    client->framebuffer = framebuffer_allocate(static_cast<size_t>(w) * h);
    client->dirty_valid = 0;
    if (client->framebuffer == nullptr) {
        client->width = client->height = client->stride = 0;
        return false;
    }
    client->width = w;
    client->height = h;
    client->stride = w * 4;
    return true;
}

void send_setup(vnc_client *client) {
    write_exact(client, SET_PIXEL_FORMAT, sizeof SET_PIXEL_FORMAT);
    // These belong to the pixel format just sent; change them together with SET_PIXEL_FORMAT.
    client->red_max = client->green_max = client->blue_max = 255;
    // A 4-byte header and 4 bytes for each encoding, 28 in all for six entries. Negative values
    // travel as two's complement: -223 is sent as 0xFFFFFF21.
    uint8_t msg[4 + 4 * std::size(ENCODINGS)] = {2, 0};
    put16(msg + 2, static_cast<uint16_t>(std::size(ENCODINGS)));
    for (size_t i = 0; i < std::size(ENCODINGS); ++i)
        put32(msg + 4 + 4 * i, static_cast<uint32_t>(ENCODINGS[i]));
    write_exact(client, msg, sizeof msg);
}

// Ends the connection's inflate stream and gives back the buffer its rectangles were inflated
// into (the worker has ended, or never started).
void end_inflate(vnc_client *client) {
    // The flag makes a repeated call harmless and covers a connection whose inflateInit did not
    // succeed.
    if (client->zstream_ready) {
        inflateEnd(&client->zstream);
        client->zstream_ready = 0;
    }
    client->zrle_scratch.reset();
    client->zrle_scratch_size = 0;
}

// True once send_lock was free within wait_ms. It polls try_lock rather than use a timed lock:
// that goes through pthread_mutex_clocklock, which ThreadSanitizer does not intercept, so the
// acquisition goes unseen and the unlock is reported as one of an unlocked mutex.
bool wait_send_lock_free(vnc_client *client, int wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (client->send_lock.try_lock()) {
            // Released at once: the answer is only that the lock was free at that moment, and
            // another sender may take it before the caller acts.
            client->send_lock.unlock();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace

extern "C" {

// Returns 0 with the worker running, or -1. Invalid arguments are turned down before anything is
// touched, so a connection already open stays open.
int32_t vnc_connect(vnc_client *client, const char *host, int port, const char *password) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid connection arguments");
        return -1;
    }
    if (host == nullptr || port <= 0) {
        set_error(client, "Invalid connection arguments");
        return -1;
    }
    // The status alone is not enough: a thread not yet joined or a live inflate stream may outlast
    // it, and connecting over them would lose the handle or leak the stream.
    if (client->status == VNC_STATUS_CONNECTED || client->worker_started || client->zstream_ready)
        vnc_disconnect(client);
    client->status = VNC_STATUS_CONNECTING;
    if (open_connection(client, host, port) != 0) return -1;

    uint8_t greeting[12];
    if (read_exact(client, greeting, 12, VERSION_TIMEOUT_MS) != 0)
        return fail(client, "Failed to read RFB protocol version from server");
    int version = choose_version(greeting);
    note_greeting(client, greeting, version);
    char reply[13];
    std::snprintf(reply, sizeof reply, "RFB 003.%03d\n", version);
    // Sends the 12 characters without the terminator; version 8 makes "RFB 003.008\n".
    if (write_exact(client, reply, 12) != 0)
        return fail(client, "Failed to send RFB version reply");

    bool has_password = password != nullptr && password[0] != '\0';
    after_security next = after_security::client_init;
    if (negotiate_security(client, version, has_password, &next) != 0) return -1;
    if (next == after_security::auth_then_result && authenticate(client, password) != 0) return -1;
    if (next != after_security::client_init && read_security_result(client) != 0) return -1;

    // Asks the server to leave its other clients connected.
    const uint8_t shared = 1;
    if (write_exact(client, &shared, 1) != 0) return fail(client, "Failed to send ClientInit");
    uint8_t init[24];
    if (read_exact(client, init, 24) != 0) return fail(client, "Failed to read ServerInit header");
    note_server_init(client, init);
    uint16_t w = be16(init), h = be16(init + 2);
    if (w == 0 || h == 0) return fail(client, "Server reported a zero-size framebuffer");
    read_desktop_name(client, be32(init + 20));
    note_info(client, [&](vnc_server_info &info) {
        // With an empty name, client->desktop_name may still hold the previous connection's, so
        // the field cleared by note_greeting is left as it is.
        if (be32(init + 20) != 0)
            std::memcpy(info.desktop_name, client->desktop_name, sizeof info.desktop_name);
    });
    if (!allocate_framebuffer(client, w, h))
        return fail(client, "Out of memory allocating framebuffer");
    send_setup(client);

    // inflateInit reads the allocator and input fields; zeroed, they select zlib's defaults. If it
    // fails, the connection still goes ahead with zstream_ready at 0.
    std::memset(&client->zstream, 0, sizeof client->zstream);
    if (inflateInit(&client->zstream) == Z_OK) client->zstream_ready = 1;

    // The stream, counters and flags are set before the thread starts, so the worker never sees
    // them half prepared.
    in_attach(&client->in, client->sock);
    client->owed_requests = 0;
    client->running = 1;
    client->status = VNC_STATUS_CONNECTED;
    if (pthread_create(&client->worker, nullptr, vnc_worker_proc, client) != 0) {
        client->running = 0;
        end_inflate(client);
        return fail(client, "Failed to start receive thread");
    }
    client->worker_started = 1;
    return 0;
}

// Also clears up after a connection that has already ended. It must not run on the worker thread,
// which it joins.
int32_t vnc_disconnect(vnc_client *client) {
    if (client == nullptr) return -1;
    // A sender stuck in send() to a server that stopped reading would hold send_lock for as long
    // as the server likes: from here on sends are bounded, and a stuck one is woken.
    client_bound_sends(client, DISCONNECT_FLUSH_MS);
    if (!wait_send_lock_free(client, DISCONNECT_FLUSH_MS)) client_shutdown_socket(client);
    // Needs the socket still open for sending, so it comes before the shutdown.
    vnc_release_all_keys(client);
    client->running = 0;
    // The input sent so far reaches the server before anything can reset the connection.
    client_finish_sending(client, DISCONNECT_FLUSH_MS);
    // Shut down so a blocked worker wakes; the descriptor is closed only after the join.
    client_shutdown_socket(client);
    if (client->worker_started) {
        pthread_join(client->worker, nullptr);
        client->worker_started = 0;
    }
    // Closing earlier would let the system reuse the descriptor number while the worker still
    // reads from it.
    client_close_socket(client, true);
    // Only after the join, since the worker may be inflating until then.
    end_inflate(client);
    client->status = VNC_STATUS_DISCONNECTED;
    return 0;
}

}  // extern "C"
