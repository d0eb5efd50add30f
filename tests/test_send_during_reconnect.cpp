// Input sent from other threads while one thread reconnects the handle: every message belongs to
// the connection that was up when the send call looked, and none lands inside the next
// connection's handshake. A server that accepts connection after connection checks that each
// handshake reply and the set-up after it are exactly what the client sends there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "raw_server.h"
#include "rfb_bytes.h"
#include "vnc_client.h"

namespace {

namespace rfb = vt::rfb;
using vt::Bytes;
using namespace std::chrono_literals;

// Exactly n bytes into out, each wait bounded by 2 s.
bool read_n(int fd, Bytes &out, size_t n) {
    out.assign(n, 0);
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return false;
        ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void drain_to_end(int fd) {
    uint8_t buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return;
        if (recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

// Serves connections one after another until stop; counts handshakes whose client bytes were
// not the client's handshake and set-up.
class CheckingServer {
   public:
    CheckingServer() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(listen_fd_, 8) == 0 &&
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~CheckingServer() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    int handshakes() const { return handshakes_; }
    int corrupted() const { return corrupted_; }
    std::string first_bad() const { return first_bad_; }

   private:
    void run() {
        const auto end = std::chrono::steady_clock::now() + 30s;  // stops by itself
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            serve(fd);
            close(fd);
        }
    }
    void serve(int fd) {
        Bytes version, choice, init, setup;
        if (!vt::send_all(fd, rfb::greeting(3, 8)) || !read_n(fd, version, 12)) return;
        bool ok = std::memcmp(version.data(), "RFB 003.008\n", 12) == 0;
        if (ok) {
            ok = vt::send_all(fd, rfb::security_types({1})) && read_n(fd, choice, 1) &&
                 choice[0] == 1 && vt::send_all(fd, rfb::u32_bytes(0)) && read_n(fd, init, 1) &&
                 init[0] == 1 && vt::send_all(fd, rfb::server_init(64, 48, "checks")) &&
                 read_n(fd, setup, 48) &&
                 setup ==
                     rfb::cat({rfb::expected_set_pixel_format(), rfb::expected_set_encodings()});
            if (!ok && setup.empty() && choice.size() == 1 && init.size() == 1 && choice[0] == 1 &&
                init[0] == 1)
                ok = true;  // the client went away during the handshake: nothing wrong was sent
        }
        ++handshakes_;
        if (!ok) {
            if (corrupted_ == 0) {  // written before the count that the test thread waits for
                char hex[8];
                for (uint8_t b : rfb::cat({version, choice, init, setup})) {
                    std::snprintf(hex, sizeof hex, "%02x ", b);
                    first_bad_ += hex;
                }
            }
            ++corrupted_;
            return;
        }
        drain_to_end(fd);
    }

    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    std::atomic<int> corrupted_{0};
    std::string first_bad_;
    std::thread thread_;
};

TEST(SendDuringReconnect, NoMessageLandsInTheNextHandshake) {
    CheckingServer server;
    ASSERT_GT(server.port(), 0);
    vnc_client *c = vnc_create();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    const unsigned n = 4;  // a few threads that send while one reconnects
    for (unsigned i = 0; i < n; ++i)
        senders.emplace_back([&] {
            while (!stop) vnc_send_pointer(c, 1, 2, 0);
        });
    int connects = 0;
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end && server.corrupted() == 0)
        connects += vnc_connect(c, "127.0.0.1", server.port(), nullptr) == 0;
    stop = true;
    for (auto &t : senders) t.join();
    vnc_destroy(c);
    EXPECT_GT(connects, 0);
    EXPECT_EQ(server.corrupted(), 0)
        << "of " << server.handshakes()
        << " handshakes; client bytes of the first bad one: " << server.first_bad();
}

}  // namespace
