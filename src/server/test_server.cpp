// Loopback test server: start and stop, the accept loop and the handshake of each connection.
// One server thread serves one connection at a time; the message loop is in mock_session.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "server/test_server.h"
#include "vnc_client.h"
#include "rfb/protocol.h"

namespace {

constexpr int HANDSHAKE_TIMEOUT_MS = 5000;
constexpr int PASSWORD_SIZE = 64;
constexpr int CHALLENGE_SIZE = 16;
constexpr uint8_t SECURITY_NONE = 1;
constexpr uint8_t SECURITY_VNC_AUTH = 2;
constexpr char SERVER_VERSION[] = "RFB 003.008\n";
constexpr char DESKTOP_NAME[] = "TarnwickMockVNC";

std::atomic<int> s_listen_sock{-1};
std::atomic<int> s_client_sock{-1};
std::atomic<int> s_server_running{0};
std::atomic<int> s_server_mode{VNC_TEST_MODE_NORMAL};
// Start and stop run whole under s_lifecycle_lock, from any threads. The server thread never
// takes it, so stop may hold it while joining the thread. It guards the thread handle and its
// flag; the password and the listening socket change only under it while no thread runs.
std::mutex s_lifecycle_lock;
pthread_t s_server_thread;
int s_server_thread_active = 0;
char s_server_pw[PASSWORD_SIZE] = {};
// Orders the thread's publish and close of s_client_sock against stop's shutdown of it, so stop
// never shuts down a descriptor number that was closed and handed out again.
std::mutex s_client_sock_lock;

// The protocol that the client's ProtocolVersion asks for; the security stage depends on it.
enum class rfb_version { v3_3, v3_7, v3_8 };

rfb_version parse_client_version(const uint8_t reply[12]) {
    char text[13];
    std::memcpy(text, reply, 12);
    text[12] = '\0';
    int major = 0, minor = 0;
    if (std::sscanf(text, "RFB %d.%d\n", &major, &minor) != 2 || minor >= 8) {
        return rfb_version::v3_8;
    }
    return minor == 7 ? rfb_version::v3_7 : rfb_version::v3_3;
}

int send_all(int fd, const void *buf, uint64_t n) {
    return vnc_sock_write_exact(fd, buf, n);
}
int recv_all(int fd, void *buf, uint64_t n) {
    return vnc_sock_read_exact(fd, buf, n, HANDSHAKE_TIMEOUT_MS);
}

int send_security_result(int fd, uint32_t result) {
    uint8_t msg[4];
    rfb::put32(msg, result);
    return send_all(fd, msg, sizeof msg);
}

// A fresh challenge per connection, so that a response seen once cannot be replayed.
bool make_challenge(uint8_t challenge[CHALLENGE_SIZE]) {
    size_t got = 0;
    while (got < CHALLENGE_SIZE) {
        const ssize_t n = getrandom(challenge + got, CHALLENGE_SIZE - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Challenge, response check and SecurityResult. True when the client proved the password.
bool vnc_authenticate(int fd) {
    uint8_t challenge[CHALLENGE_SIZE], expected[CHALLENGE_SIZE], response[CHALLENGE_SIZE];
    if (!make_challenge(challenge)) return false;
    if (send_all(fd, challenge, sizeof challenge) != 0) return false;
    if (recv_all(fd, response, sizeof response) != 0) return false;
    vnc_des_encrypt_challenge(challenge, s_server_pw, expected);
    uint8_t diff = 0;
    for (int i = 0; i < CHALLENGE_SIZE; ++i)
        diff |= static_cast<uint8_t>(expected[i] ^ response[i]);
    if (diff != 0) {
        send_security_result(fd, 1);
        return false;
    }
    send_security_result(fd, 0);
    return true;
}

// Security stage in the client's version. True when the connection may go on to ClientInit.
bool negotiate_security(int fd, rfb_version version) {
    const bool with_password = s_server_pw[0] != '\0';
    const uint8_t type = with_password ? SECURITY_VNC_AUTH : SECURITY_NONE;
    if (version == rfb_version::v3_3) {
        // The server alone decides the type; no SecurityResult follows None.
        const uint8_t msg[4] = {0, 0, 0, type};
        if (send_all(fd, msg, sizeof msg) != 0) return false;
        return !with_password || vnc_authenticate(fd);
    }
    const uint8_t list[2] = {1, type};
    if (send_all(fd, list, sizeof list) != 0) return false;
    uint8_t choice = 0;
    if (recv_all(fd, &choice, 1) != 0) return false;
    if (with_password) return choice == SECURITY_VNC_AUTH && vnc_authenticate(fd);
    // Without a password any choice is accepted; 3.7 sends no SecurityResult after None.
    if (version == rfb_version::v3_8) send_security_result(fd, 0);
    return true;
}

bool send_server_init(int fd, int conn_mode) {
    const bool zero = conn_mode == VNC_TEST_MODE_ZERO_SIZE;
    uint8_t init[24] = {};
    rfb::put16(init + 0, zero ? 0 : 640);
    rfb::put16(init + 2, zero ? 0 : 480);
    init[4] = 32;  // bits per pixel
    init[5] = 24;  // depth
    init[6] = 0;   // little-endian pixels
    init[7] = 1;   // true colour
    rfb::put16(init + 8, 255);
    rfb::put16(init + 10, 255);
    rfb::put16(init + 12, 255);
    init[14] = 16;  // red shift
    init[15] = 8;   // green shift
    init[16] = 0;   // blue shift
    rfb::put32(init + 20, sizeof DESKTOP_NAME - 1);
    return send_all(fd, init, sizeof init) == 0 &&
           send_all(fd, DESKTOP_NAME, sizeof DESKTOP_NAME - 1) == 0;
}

// Runs the handshake; returns the connection's mode once ServerInit is out, or -1 to drop it.
int run_handshake(int fd) {
    if (send_all(fd, SERVER_VERSION, sizeof SERVER_VERSION - 1) != 0) return -1;
    uint8_t reply[12];
    if (recv_all(fd, reply, sizeof reply) != 0) return -1;
    if (!negotiate_security(fd, parse_client_version(reply))) return -1;
    uint8_t shared_flag = 0;
    if (recv_all(fd, &shared_flag, 1) != 0) return -1;
    const int conn_mode = s_server_mode.load();
    if (!send_server_init(fd, conn_mode)) return -1;
    return conn_mode;
}

// Publishes the accepted connection for stop, unless a stop has already begun: then stop may have
// looked for a connection before this one existed, and the connection is not served.
bool publish_connection(int fd) {
    std::lock_guard<std::mutex> guard(s_client_sock_lock);
    if (s_server_running.load() == 0) return false;
    s_client_sock.store(fd);
    return true;
}

void drop_connection(int fd) {
    std::lock_guard<std::mutex> guard(s_client_sock_lock);
    close(fd);
    s_client_sock.store(-1);
}

void serve_connection(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int conn_mode = run_handshake(fd);
    if (conn_mode >= 0 && mock_server_should_run()) mock_serve_messages(fd, conn_mode);
}

void *mock_server_thread_proc(void *) {
    while (s_server_running.load() != 0) {
        const int fd = accept4(s_listen_sock.load(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (s_server_running.load() == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (publish_connection(fd)) serve_connection(fd);
        drop_connection(fd);
    }
    return nullptr;
}

// Stops the server; the caller holds s_lifecycle_lock.
int32_t stop_locked() {
    // Cleared first, so the thread woken by the shutdowns below finds it clear.
    s_server_running.store(0);
    const int listen_fd = s_listen_sock.load();
    if (listen_fd != -1) shutdown(listen_fd, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> guard(s_client_sock_lock);
        const int client_fd = s_client_sock.load();
        if (client_fd != -1) shutdown(client_fd, SHUT_RDWR);
    }
    int result = 0;
    if (s_server_thread_active != 0) {
        result = pthread_join(s_server_thread, nullptr);
        s_server_thread_active = 0;
    }
    if (listen_fd != -1) {
        close(listen_fd);
        s_listen_sock.store(-1);
    }
    return result;
}

}  // namespace

bool mock_server_should_run() {
    return s_server_running.load() != 0;
}

extern "C" int32_t vnc_test_server_start(int port, const char *password) {
    vnc_platform_net_init();
    std::lock_guard<std::mutex> lifecycle(s_lifecycle_lock);
    if (s_server_running.load() != 0 || s_server_thread_active != 0) stop_locked();

    s_server_pw[0] = '\0';
    if (password != nullptr) std::snprintf(s_server_pw, sizeof s_server_pw, "%s", password);
    mock_ev_reset();

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }

    s_listen_sock.store(fd);
    s_server_running.store(1);
    if (pthread_create(&s_server_thread, nullptr, mock_server_thread_proc, nullptr) != 0) {
        // A server that never serves would only make its clients time out: fail the start.
        s_server_running.store(0);
        s_listen_sock.store(-1);
        close(fd);
        return -1;
    }
    s_server_thread_active = 1;
    return 0;
}

extern "C" int32_t vnc_test_server_stop(void) {
    std::lock_guard<std::mutex> lifecycle(s_lifecycle_lock);
    return stop_locked();
}

extern "C" int32_t vnc_test_server_set_mode(int mode) {
    if (mode < VNC_TEST_MODE_NORMAL || mode > VNC_TEST_MODE_TRUNCATED_RAW) return -1;
    s_server_mode.store(mode);
    return 0;
}
