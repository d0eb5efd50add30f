// A disconnect right after input must not lose that input. The server here reads slowly (a small
// receive window it leaves full for a while), so the client's last key events still wait in its
// own send queue when vnc_disconnect runs, and it keeps sending one-byte Bell messages, so the
// client's socket holds unread bytes at close. Closing such a socket at once resets the
// connection and throws the queued key events away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "client/client.h"
#include "rfb_bytes.h"
#include "test_util.h"

namespace {

namespace rfb = vt::rfb;
using namespace std::chrono_literals;

constexpr int KEYS = 2000;  // 16000 bytes of KeyEvent: more than the server's window takes

bool send_all(int fd, const vt::Bytes &b) {
    return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// Reads until the peer closes or resets (or 5 s pass); returns every byte.
vt::Bytes read_to_end(int fd) {
    vt::Bytes all;
    uint8_t buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.insert(all.end(), buf, buf + n);
    }
    return all;
}

// Counts the KeyEvents in what the client sent after ClientInit (SetPixelFormat and SetEncodings
// first, then update requests and key events in any order). -1 when the bytes do not parse.
int count_key_events(const vt::Bytes &b) {
    size_t at = 20 + 28;
    int keys = 0;
    while (at < b.size()) {
        if (b[at] == 3) {
            at += 10;
        } else if (b[at] == 4) {
            at += 8;
            ++keys;
        } else {
            return -1;
        }
    }
    return at == b.size() ? keys : -1;
}

// A loopback listener whose accepted socket has a small receive buffer (a small window for the
// client), and the server side of an RFB 3.8 handshake with security None.
struct SlowListener {
    int fd = -1;
    int port = -1;
    SlowListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;  // inherited by the accepted socket
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SlowListener() { close(fd); }
    // Accepts one client and runs the handshake; the connection, or -1.
    int accept_and_handshake() const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return -1;
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return -1;
        uint8_t buf[64];
        send_all(c, rfb::greeting(3, 8));
        recv(c, buf, 12, MSG_WAITALL);
        send_all(c, rfb::security_types({1}));
        recv(c, buf, 1, MSG_WAITALL);
        send_all(c, rfb::u32_bytes(0));
        recv(c, buf, 1, MSG_WAITALL);
        send_all(c, rfb::server_init(8, 8, "slow"));
        return c;
    }
};

TEST(DisconnectFlush, InputSentJustBeforeDisconnectReachesASlowServer) {
    SlowListener listener;
    ASSERT_GT(listener.port, 0);
    std::atomic<bool> keys_sent{false};
    vt::Bytes received;
    std::thread server([&] {
        int fd = listener.accept_and_handshake();
        if (fd < 0) return;
        // Bells until the client has queued its keys and gone, then a pause before reading.
        while (!keys_sent) {
            send_all(fd, rfb::bell());
            std::this_thread::sleep_for(1ms);
        }
        for (int i = 0; i < 50; ++i) {
            send_all(fd, rfb::bell());
            std::this_thread::sleep_for(2ms);
        }
        received = read_to_end(fd);
        close(fd);
    });

    vnc_client *c = vnc_create();
    ASSERT_EQ(vnc_connect(c, "127.0.0.1", listener.port, nullptr), 0);
    for (int i = 0; i < KEYS / 2; ++i) {
        ASSERT_EQ(vnc_send_key(c, 0x61, 1), 0);
        ASSERT_EQ(vnc_send_key(c, 0x61, 0), 0);
    }
    keys_sent = true;
    vnc_destroy(c);
    server.join();
    EXPECT_EQ(count_key_events(received), KEYS) << received.size() << " bytes after ClientInit";
}

// A server that stops reading leaves a sender blocked in send() with the send lock held; the
// disconnect must still end, promptly, instead of waiting for that send for as long as the
// server keeps the connection open.
TEST(DisconnectFlush, DisconnectEndsWhileASenderIsStuckOnAServerThatStoppedReading) {
    SlowListener listener;
    ASSERT_GT(listener.port, 0);
    std::atomic<bool> release{false};
    std::thread server([&] {
        int fd = listener.accept_and_handshake();
        if (fd < 0) return;
        while (!release) std::this_thread::sleep_for(5ms);  // never reads
        close(fd);
    });
    vnc_client *c = vnc_create();
    // This server never closes either: the disconnect then waits its whole bound for the close,
    // lowered here from the default second.
    c->settings.disconnect_wait_ms = 200;
    ASSERT_EQ(vnc_connect(c, "127.0.0.1", listener.port, nullptr), 0);
    std::string big(64 << 20, 'x');
    std::atomic<int> send_result{1};
    std::thread sender([&] {
        send_result = vnc_send_client_cut_text(c, big.data(), static_cast<int>(big.size()));
    });
    std::this_thread::sleep_for(300ms);  // the sender is blocked by now: 64 MiB never fit
    std::atomic<bool> disconnected{false};
    std::thread closer([&] {
        vnc_disconnect(c);
        disconnected = true;
    });
    bool in_time = vt::wait_until([&] { return disconnected.load(); }, 3000);
    release = true;  // unblocks everything if the disconnect hung
    closer.join();
    sender.join();
    server.join();
    EXPECT_TRUE(in_time) << "vnc_disconnect waited for a send that could not finish";
    EXPECT_EQ(send_result, -1);
    EXPECT_EQ(vnc_get_status(c), VNC_STATUS_DISCONNECTED);
    vnc_destroy(c);
}

}  // namespace
