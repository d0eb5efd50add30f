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
#include <thread>

#include "rfb_bytes.h"
#include "vnc_client.h"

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

TEST(DisconnectFlush, InputSentJustBeforeDisconnectReachesASlowServer) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    int small = 4096;  // inherited by the accepted socket: a small window for the client
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len), 0);

    std::atomic<bool> keys_sent{false};
    vt::Bytes received;
    std::thread server([&] {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        uint8_t buf[64];
        // RFB 3.8 with None; the client's replies are small enough to read on the way.
        send_all(fd, rfb::greeting(3, 8));
        recv(fd, buf, 12, MSG_WAITALL);
        send_all(fd, rfb::security_types({1}));
        recv(fd, buf, 1, MSG_WAITALL);
        send_all(fd, rfb::u32_bytes(0));
        recv(fd, buf, 1, MSG_WAITALL);
        send_all(fd, rfb::server_init(8, 8, "slow"));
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
    ASSERT_EQ(vnc_connect(c, "127.0.0.1", ntohs(a.sin_port), nullptr), 0);
    for (int i = 0; i < KEYS / 2; ++i) {
        ASSERT_EQ(vnc_send_key(c, 0x61, 1), 0);
        ASSERT_EQ(vnc_send_key(c, 0x61, 0), 0);
    }
    keys_sent = true;
    vnc_destroy(c);
    server.join();
    close(lfd);
    EXPECT_EQ(count_key_events(received), KEYS) << received.size() << " bytes after ClientInit";
}

}  // namespace
