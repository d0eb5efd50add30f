// Loopback test server: start and stop, the accept loop and the handshake of each connection, and
// the exported functions over the default instance. One thread per instance serves one connection
// at a time; the message loop is in test_server_session.cpp.
#include "server/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "rfb/protocol.h"
#include "vnc_client.h"

namespace {

constexpr int LISTEN_BACKLOG = 5;
constexpr char SERVER_VERSION[] = "RFB 003.008\n";
constexpr char DESKTOP_NAME[] = "TarnwickMockVNC";

// The protocol that the client's ProtocolVersion asks for; the security stage depends on it.
enum class rfb_version { v3_3, v3_7, v3_8 };

rfb_version parse_client_version(const uint8_t reply[rfb::VERSION_LENGTH]) {
    char text[rfb::VERSION_LENGTH + 1];
    std::memcpy(text, reply, rfb::VERSION_LENGTH);
    text[rfb::VERSION_LENGTH] = '\0';
    int major = 0, minor = 0;
    if (std::sscanf(text, "RFB %d.%d\n", &major, &minor) != 2 || minor >= 8) {
        return rfb_version::v3_8;
    }
    return minor == 7 ? rfb_version::v3_7 : rfb_version::v3_3;
}

int send_all(int fd, const void *buf, uint64_t n) {
    return vnc_sock_write_exact(fd, buf, n);
}
int recv_all(int fd, void *buf, uint64_t n, int wait_ms) {
    return vnc_sock_read_exact(fd, buf, n, wait_ms);
}

int send_security_result(int fd, uint32_t result) {
    uint8_t msg[4];
    rfb::put32(msg, result);
    return send_all(fd, msg, sizeof msg);
}

// A fresh challenge per connection, so that a response seen once cannot be replayed.
bool make_challenge(uint8_t challenge[rfb::CHALLENGE_LENGTH]) {
    size_t got = 0;
    while (got < rfb::CHALLENGE_LENGTH) {
        const ssize_t n = getrandom(challenge + got, rfb::CHALLENGE_LENGTH - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Challenge, response check and SecurityResult. True when the client proved the password.
bool authenticate(int fd, const char *password, int wait_ms) {
    uint8_t challenge[rfb::CHALLENGE_LENGTH], expected[rfb::CHALLENGE_LENGTH],
        response[rfb::CHALLENGE_LENGTH];
    if (!make_challenge(challenge)) return false;
    if (send_all(fd, challenge, sizeof challenge) != 0) return false;
    if (recv_all(fd, response, sizeof response, wait_ms) != 0) return false;
    vnc_des_encrypt_challenge(challenge, password, expected);
    uint8_t diff = 0;
    for (size_t i = 0; i < rfb::CHALLENGE_LENGTH; ++i)
        diff |= static_cast<uint8_t>(expected[i] ^ response[i]);
    if (diff != 0) {
        send_security_result(fd, rfb::SECURITY_RESULT_FAILED);
        return false;
    }
    send_security_result(fd, rfb::SECURITY_RESULT_OK);
    return true;
}

// Security stage in the client's version. True when the connection may go on to ClientInit.
bool negotiate_security(int fd, rfb_version version, const char *password, int wait_ms) {
    const bool with_password = password[0] != '\0';
    const uint8_t type = with_password ? rfb::SECURITY_VNC_AUTH : rfb::SECURITY_NONE;
    if (version == rfb_version::v3_3) {
        // The server alone decides the type; no SecurityResult follows None.
        uint8_t msg[4];
        rfb::put32(msg, type);
        if (send_all(fd, msg, sizeof msg) != 0) return false;
        return !with_password || authenticate(fd, password, wait_ms);
    }
    const uint8_t list[2] = {1, type};
    if (send_all(fd, list, sizeof list) != 0) return false;
    uint8_t choice = 0;
    if (recv_all(fd, &choice, 1, wait_ms) != 0) return false;
    if (with_password)
        return choice == rfb::SECURITY_VNC_AUTH && authenticate(fd, password, wait_ms);
    // Without a password any choice is accepted; 3.7 sends no SecurityResult after None.
    if (version == rfb_version::v3_8) send_security_result(fd, rfb::SECURITY_RESULT_OK);
    return true;
}

bool send_server_init(int fd, int conn_mode) {
    const bool zero = conn_mode == VNC_TEST_MODE_ZERO_SIZE;
    uint8_t init[rfb::SERVER_INIT_LENGTH] = {};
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

}  // namespace

// Runs the handshake; returns the connection's mode once ServerInit is out, or -1 to drop it.
int test_server::run_handshake(int fd) {
    const int wait_ms = waits().handshake_ms;
    if (send_all(fd, SERVER_VERSION, sizeof SERVER_VERSION - 1) != 0) return -1;
    uint8_t reply[rfb::VERSION_LENGTH];
    if (recv_all(fd, reply, sizeof reply, wait_ms) != 0) return -1;
    if (!negotiate_security(fd, parse_client_version(reply), password_, wait_ms)) return -1;
    uint8_t shared_flag = 0;
    if (recv_all(fd, &shared_flag, 1, wait_ms) != 0) return -1;
    const int conn_mode = mode_.load();
    if (!send_server_init(fd, conn_mode)) return -1;
    return conn_mode;
}

// Publishes the accepted connection for stop, unless a stop has already begun: then stop may have
// looked for a connection before this one existed, and the connection is not served.
bool test_server::publish_connection(int fd) {
    std::lock_guard<std::mutex> guard(client_sock_lock_);
    if (!running_.load()) return false;
    client_sock_.store(fd);
    return true;
}

void test_server::drop_connection(int fd) {
    std::lock_guard<std::mutex> guard(client_sock_lock_);
    close(fd);
    client_sock_.store(-1);
}

void test_server::serve_connection(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int conn_mode = run_handshake(fd);
    if (conn_mode >= 0 && running()) serve_messages(fd, conn_mode);
}

void test_server::accept_loop() {
    while (running_.load()) {
        const int fd = accept4(listen_sock_.load(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!running_.load()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (publish_connection(fd)) serve_connection(fd);
        drop_connection(fd);
    }
}

void *test_server::thread_main(void *self) {
    static_cast<test_server *>(self)->accept_loop();
    return nullptr;
}

// Stops the server; the caller holds lifecycle_lock_.
int32_t test_server::stop_locked() {
    // Cleared first, so the thread woken by the shutdowns below finds it clear.
    running_.store(false);
    port_.store(-1);
    const int listen_fd = listen_sock_.load();
    if (listen_fd != -1) shutdown(listen_fd, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> guard(client_sock_lock_);
        const int client_fd = client_sock_.load();
        if (client_fd != -1) shutdown(client_fd, SHUT_RDWR);
    }
    int result = 0;
    if (thread_active_) {
        result = pthread_join(thread_, nullptr);
        thread_active_ = false;
    }
    if (listen_fd != -1) {
        close(listen_fd);
        listen_sock_.store(-1);
    }
    return result;
}

int32_t test_server::start(int port, const char *password) {
    vnc_platform_net_init();
    std::lock_guard<std::mutex> lifecycle(lifecycle_lock_);
    if (running_.load() || thread_active_) stop_locked();

    password_[0] = '\0';
    if (password != nullptr) std::snprintf(password_, sizeof password_, "%s", password);
    events_.reset();

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // With port 0 the port is known only from the bound socket.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }

    listen_sock_.store(fd);
    running_.store(true);
    if (pthread_create(&thread_, nullptr, thread_main, this) != 0) {
        // A server that never serves would only make its clients time out: fail the start.
        running_.store(false);
        listen_sock_.store(-1);
        close(fd);
        return -1;
    }
    thread_active_ = true;
    port_.store(ntohs(addr.sin_port));
    return 0;
}

int32_t test_server::stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_lock_);
    return stop_locked();
}

int32_t test_server::set_mode(int mode) {
    if (mode < VNC_TEST_MODE_NORMAL || mode > VNC_TEST_MODE_TRUNCATED_RAW) return -1;
    mode_.store(mode);
    return 0;
}

test_server &default_test_server() {
    // Never destroyed: a thread may still call an export while the process exits, and the
    // server thread of a server left running ends with the process, as it always did.
    // Placed in static storage, so that the first call cannot fail on memory.
    alignas(test_server) static unsigned char storage[sizeof(test_server)];
    static test_server *const instance = new (storage) test_server;
    return *instance;
}

extern "C" int32_t vnc_test_server_start(int port, const char *password) {
    return default_test_server().start(port, password);
}

extern "C" int32_t vnc_test_server_stop(void) {
    return default_test_server().stop();
}

extern "C" int32_t vnc_test_server_set_mode(int mode) {
    return default_test_server().set_mode(mode);
}

extern "C" int32_t vnc_test_server_get_events(char *buf, int size) {
    return default_test_server().events().take_json(buf, size);
}

extern "C" int32_t vnc_test_server_port(void) {
    return default_test_server().port();
}
