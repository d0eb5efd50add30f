// Several threads sending keys, pointer moves and clipboard text while the worker receives
// updates: every message reaches the server whole, in each thread's order; a disconnect in the
// middle of it stops the senders without a write to a closed descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client_probe.h"

namespace {

using vt::Bytes;
namespace rfb = vt::rfb;

constexpr int THREADS = 4;
constexpr int DISCONNECT_SENDERS = 12;
constexpr int ROUNDS = 300;

uint32_t keysym_of(int t, int i) {
    return 0x10000000u | (uint32_t(t) << 20) | uint32_t(i);
}

// Cut text of thread t, round i: "t:i:" and then a filler that depends on both.
std::string cut_text_of(int t, int i) {
    std::string s = std::to_string(t) + ":" + std::to_string(i) + ":";
    size_t len = static_cast<size_t>((i * 37 + t * 101) % 3000);
    for (size_t k = 0; k < len; ++k) s.push_back(static_cast<char>('a' + (k + i + t) % 26));
    return s;
}

// Parses "t:i:" back; false when the text is not one a sender made.
bool parse_cut_text(const std::string &s, int *t, int *i) {
    if (std::sscanf(s.c_str(), "%d:%d:", t, i) != 2) return false;
    return *t >= 0 && *t < DISCONNECT_SENDERS && *i >= 0 && cut_text_of(*t, *i) == s;
}

// The peer answers every update request with a Raw update while the senders run.
void script_updates(vt::ScriptedPeer &peer, int updates) {
    for (int k = 0; k < updates; ++k) {
        peer.wait_count(rfb::UPDATE_REQUEST, static_cast<size_t>(k) + 1, 20000);
        peer.send(rfb::raw_update(static_cast<uint16_t>(k % 32), 0, 32, 32,
                                  0x00010101u * static_cast<uint32_t>(k)));
    }
}

void sender(vnc_client *c, int t, std::atomic<int> *failures) {
    for (int i = 0; i < ROUNDS; ++i) {
        std::string text = cut_text_of(t, i);
        int r = vnc_send_key(c, keysym_of(t, i), 1);
        r |= vnc_send_pointer(c, t * 1000 + i, i, t + 1);
        r |= vnc_send_client_cut_text(c, text.data(), static_cast<int>(text.size()));
        r |= vnc_send_key(c, keysym_of(t, i), 0);
        if (r != 0) failures->fetch_add(1);
    }
}

TEST(SendConcurrency, EveryMessageArrivesWholeAndInEachThreadsOrder) {
    vt::ScriptedPeer peer;
    vt::Handshake hs;
    hs.width = 64;
    hs.height = 32;
    vt::script_handshake(peer, hs);
    script_updates(peer, 150);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(sender, c.get(), t, &failures);
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(peer.wait_for(
        [](const vt::PeerView &v) {
            return v.count(rfb::CLIENT_CUT_TEXT) == THREADS * ROUNDS &&
                   v.count(rfb::KEY_EVENT) == 2 * THREADS * ROUNDS &&
                   v.count(rfb::POINTER_EVENT) == THREADS * ROUNDS;
        },
        20000));
    EXPECT_TRUE(peer.wait_script_done(20000));
    EXPECT_EQ(peer.failure(), "");
    EXPECT_FALSE(peer.parse_error());
    EXPECT_EQ(peer.pending_bytes(), 0u);

    // Per thread: press, pointer, cut text, release, round after round.
    std::vector<int> step(THREADS, 0);  // 4 * round + position within the round
    int bad = 0;
    for (const vt::ClientMessage &m : peer.messages()) {
        int t = -1, i = -1, pos = -1;
        switch (m.type) {
            case rfb::KEY_EVENT: {
                rfb::KeyEvent k = rfb::key_event(m.bytes);
                t = static_cast<int>((k.keysym >> 20) & 0xFF);
                i = static_cast<int>(k.keysym & 0xFFFFF);
                pos = k.down ? 0 : 3;
                if (k.padding != 0 || (k.keysym >> 28) != 1) t = -1;
                break;
            }
            case rfb::POINTER_EVENT: {
                rfb::PointerEvent p = rfb::pointer_event(m.bytes);
                t = p.buttons - 1;
                i = p.y;
                pos = 1;
                if (p.x != t * 1000 + i) t = -1;
                break;
            }
            case rfb::CLIENT_CUT_TEXT:
                if (!parse_cut_text(rfb::cut_text(m.bytes), &t, &i)) t = -1;
                pos = 2;
                break;
            case rfb::UPDATE_REQUEST:
                if (m.bytes[1] > 1 || rfb::update_request(m.bytes).w != 64) ++bad;
                continue;
            default:
                continue;
        }
        if (t < 0 || t >= THREADS || step[t] != 4 * i + pos) {
            ++bad;
            continue;
        }
        ++step[t];
    }
    EXPECT_EQ(bad, 0);
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(step[t], 4 * ROUNDS) << "thread " << t;
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
    EXPECT_TRUE(vt::held_keys(c.get()).empty());
}

// Senders keep going while another thread disconnects. Afterwards the freed descriptor number is
// taken by pipes: no sender may write into them or close them.
TEST(SendConcurrency, DisconnectInTheMiddleNeverWritesToAClosedDescriptor) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        vt::ScriptedPeer peer;
        vt::script_handshake(peer, {});
        script_updates(peer, 40);
        vt::ClientPtr c = vt::make_client();
        ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
        const int old_fd = c->conn.sock.load();

        std::atomic<bool> stop{false};
        std::atomic<int> sent_after{0};
        std::atomic<bool> disconnected{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < DISCONNECT_SENDERS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; !stop; i = (i + 1) % 1000) {
                    std::string text = cut_text_of(t, i);
                    bool after = disconnected;
                    int r = 0;
                    switch (i % 3) {
                        case 0:
                            r = vnc_send_key(c.get(), keysym_of(t, i), i & 1);
                            break;
                        case 1:
                            r = vnc_send_pointer(c.get(), t * 1000 + i, i, t + 1);
                            break;
                        default:
                            r = vnc_send_client_cut_text(c.get(), text.data(),
                                                         static_cast<int>(text.size()));
                    }
                    if (after && r == 0) sent_after.fetch_add(1);
                }
            });
        }
        EXPECT_TRUE(peer.wait_for([](const vt::PeerView &v) { return v.messages.size() > 200; }));
        // A grabber takes the descriptor number the moment it is freed, while the senders run.
        std::atomic<bool> grab{true};
        std::atomic<bool> got{false};
        int grabbed[2] = {-1, -1};
        // Numbers below old_fd that it takes on the way are kept until the end: the peer may close
        // before the client does, and its freed lower numbers would otherwise be handed out again
        // and again. There are fewer than old_fd of them.
        std::vector<int> held;
        std::thread grabber([&] {
            while (grab) {
                int p[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0) continue;
                if (p[0] == old_fd || p[1] == old_fd) {
                    grabbed[0] = p[0];
                    grabbed[1] = p[1];
                    got = true;
                    return;
                }
                for (int fd : p) {
                    if (fd < old_fd)
                        held.push_back(fd);
                    else
                        close(fd);
                }
            }
        });
        vnc_disconnect(c.get());
        disconnected = true;
        // On a loaded machine the grabber may need a while to be scheduled.
        vt::wait_until([&] { return got.load(); }, 2000);
        grab = false;
        grabber.join();
        for (int fd : held) close(fd);
        stop = true;
        for (auto &th : threads) th.join();

        EXPECT_GE(grabbed[0], 0) << "descriptor " << old_fd << " was not free after the disconnect";
        EXPECT_EQ(sent_after, 0) << "sends succeeded after the disconnect returned";
        EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_DISCONNECTED);
        if (grabbed[0] >= 0) {
            EXPECT_NE(fcntl(grabbed[0], F_GETFD), -1) << "the reused descriptor was closed";
            EXPECT_NE(fcntl(grabbed[1], F_GETFD), -1) << "the reused descriptor was closed";
            // Whichever end took the number, a write into it shows up at the other one.
            char b;
            for (int end : grabbed)
                EXPECT_NE(recv(end, &b, 1, MSG_DONTWAIT), 1)
                    << "bytes written into a reused descriptor";
            close(grabbed[0]);
            close(grabbed[1]);
        }

        // What reached the server before the close is made of whole, valid messages.
        EXPECT_TRUE(peer.wait_client_closed());
        EXPECT_FALSE(peer.parse_error());
        for (const vt::ClientMessage &m : peer.messages()) {
            if (m.type != rfb::CLIENT_CUT_TEXT) continue;
            int t, i;
            EXPECT_TRUE(parse_cut_text(rfb::cut_text(m.bytes), &t, &i));
        }
    }
}

}  // namespace
