// The handle's life under any interleaving of connect and disconnect, and the bounds on what a
// server can make the client do: how long a connect takes, how large a framebuffer it allocates,
// how long a send blocks and how long a caller waits for the framebuffer lock.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client_probe.h"
#include "encoders.h"
#include "raw_server.h"
#include "scripted_peer.h"
#include "test_util.h"

namespace {

namespace rfb = vt::rfb;
using vt::Bytes;
using namespace std::chrono_literals;

constexpr const char *CANCELLED = "Connect cancelled by vnc_disconnect";

long ms_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
}

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// A handle with no connection, no worker and no socket, as every ending must leave it.
void expect_idle(vnc_client *c) {
    EXPECT_EQ(vnc_get_status(c), VNC_STATUS_DISCONNECTED);
    EXPECT_EQ(c->conn.sock.load(), -1);
    EXPECT_EQ(c->life.worker_started, 0);
    EXPECT_FALSE(c->decoders.holds_resources());
    EXPECT_FALSE(c->drawing.holds_resources());
}

// --- Connect and disconnect from several threads ------------------------------------------------

TEST(Lifecycle, SecondConnectWhileOneRunsFailsAtOnce) {
    vt::ScriptedPeer peer;
    peer.sleep_ms(400);  // the first connect waits this long for the greeting
    vt::script_handshake(peer, {});
    peer.stall(5000);
    vt::ClientPtr c = vt::make_client();
    peer.start();
    std::atomic<int> first{99};
    std::thread t([&] { first = vt::connect_client(c.get(), peer); });
    ASSERT_TRUE(vt::wait_until([&] { return vnc_get_status(c.get()) == VNC_STATUS_CONNECTING; }));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vt::connect_client(c.get(), peer), -1);
    EXPECT_LT(ms_since(t0), 200);
    EXPECT_STREQ(vnc_client_error(c.get()), "Another vnc_connect is in progress on this handle");
    t.join();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
    EXPECT_EQ(vnc_disconnect(c.get()), 0);
    expect_idle(c.get());
}

// Where a connect can be waiting when another thread disconnects: each wait ends at once.
struct CancelCase {
    const char *name;
    std::function<void(vt::ScriptedPeer &)> script;
};

class DisconnectDuringConnect : public ::testing::TestWithParam<CancelCase> {};

TEST_P(DisconnectDuringConnect, CancelsItPromptly) {
    vt::ScriptedPeer peer;
    GetParam().script(peer);
    peer.stall(10000);
    peer.start();
    vt::ClientPtr c = vt::make_client();
    std::atomic<int> result{99};
    std::atomic<long> returned_after{-1};
    auto t0 = std::chrono::steady_clock::now();
    std::thread t([&] {
        result = vt::connect_client(c.get(), peer);
        returned_after = ms_since(t0);
    });
    std::this_thread::sleep_for(300ms);  // the connect is now waiting for the stalled server
    EXPECT_EQ(vnc_disconnect(c.get()), 0);
    long disconnect_done = ms_since(t0);
    t.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_LT(returned_after.load(), 1000);
    EXPECT_LE(returned_after.load(), disconnect_done);  // the disconnect waited for it
    EXPECT_STREQ(vnc_client_error(c.get()), CANCELLED);
    expect_idle(c.get());
}

INSTANTIATE_TEST_SUITE_P(Stages, DisconnectDuringConnect,
                         ::testing::Values(CancelCase{"greeting", [](vt::ScriptedPeer &) {}},
                                           CancelCase{"security_types",
                                                      [](vt::ScriptedPeer &p) {
                                                          p.send(rfb::greeting(3, 8)).expect(12);
                                                      }},
                                           CancelCase{
                                               "desktop_name",
                                               [](vt::ScriptedPeer &p) {
                                                   vt::Handshake hs;
                                                   p.send(rfb::greeting(3, 8)).expect(12);
                                                   p.send(rfb::security_types({1})).expect(1);
                                                   p.send(rfb::u32_bytes(0)).expect(1);
                                                   p.send(rfb::server_init(64, 48, "short", 40));
                                               }}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Lifecycle, ConcurrentDisconnectsAllReturnAndLeaveTheHandleIdle) {
    for (int round = 0; round < 10; ++round) {
        vt::ScriptedPeer peer;
        vt::script_handshake(peer, {});
        peer.send(rfb::raw_update(0, 0, 8, 8, 0x00112233)).stall(5000);
        vt::ClientPtr c = vt::make_client();
        ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
        std::vector<std::thread> threads;
        std::atomic<int> zeros{0};
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] { zeros += vnc_disconnect(c.get()) == 0; });
        for (auto &t : threads) t.join();
        EXPECT_EQ(zeros.load(), 4);
        expect_idle(c.get());
    }
}

// Connects and disconnects racing on one handle against the test server: whatever wins, every
// call returns, the handle ends idle after a last disconnect, and no descriptor is left open.
TEST(Lifecycle, RacingConnectsAndDisconnectsLeaveNothingBehind) {
    const int port = vt::start_test_server(nullptr);
    ASSERT_GT(port, 0);
    vnc_client *c = vnc_create();
    const int before = open_descriptors();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            while (!stop) vnc_connect(c, "127.0.0.1", port, nullptr);
        });
    threads.emplace_back([&] {
        while (!stop) {
            vnc_disconnect(c);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(vnc_disconnect(c), 0);
    expect_idle(c);
    // However the race went (under ThreadSanitizer the disconnects may cancel every connect),
    // the handle connects again afterwards.
    EXPECT_EQ(vnc_connect(c, "127.0.0.1", port, nullptr), 0) << vnc_client_error(c);
    EXPECT_EQ(vnc_disconnect(c), 0);
    expect_idle(c);
    EXPECT_EQ(open_descriptors(), before);
    vnc_destroy(c);
    vnc_test_server_stop();
}

// --- What a server can make a connect do ---------------------------------------------------------

void up_to_server_init(vt::ScriptedPeer &p) {
    p.send(rfb::greeting(3, 8)).expect(12);
    p.send(rfb::security_types({1})).expect(1);
    p.send(rfb::u32_bytes(0)).expect(1);
}

TEST(ServerInitName, CutShortFailsTheConnect) {
    vt::ScriptedPeer peer;
    up_to_server_init(peer);
    peer.send(rfb::server_init(64, 48, "0123456789", 20)).close();
    peer.start();
    vt::ClientPtr c = vt::make_client();
    EXPECT_EQ(vt::connect_client(c.get(), peer), -1);
    EXPECT_STREQ(vnc_last_error(), "Failed to read desktop name");
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_ERROR);
}

// A pause inside the name is a slow server, not the end of the name: what follows the name is
// never taken for messages.
TEST(ServerInitName, PauseInsideTheNameKeepsTheStreamInStep) {
    const std::string name(200, 'n');
    Bytes init = rfb::server_init(64, 48, name);
    const size_t cut = init.size() - 150;
    vt::ScriptedPeer peer;
    up_to_server_init(peer);
    peer.send(Bytes(init.begin(), init.begin() + cut)).sleep_ms(300);  // the client waits meanwhile
    peer.send(Bytes(init.begin() + cut, init.end()));
    peer.send(rfb::server_cut_text("after the name")).stall(5000);
    peer.start();
    vt::ClientPtr c = vt::make_client();
    ASSERT_EQ(vt::connect_client(c.get(), peer), 0) << vnc_last_error();
    ASSERT_TRUE(vt::wait_until([&] { return vnc_get_clipboard_text(c.get(), nullptr, 0) > 0; }));
    char buf[64] = {};
    vnc_get_clipboard_text(c.get(), buf, sizeof buf);
    EXPECT_STREQ(buf, "after the name");
    EXPECT_EQ(std::string(c->conn.desktop_name), name.substr(0, 127));
}

TEST(ConnectDeadline, ADrippedNameEndsAtTheDeadline) {
    vt::ScriptedPeer peer;
    up_to_server_init(peer);
    Bytes init = rfb::server_init(64, 48, std::string(100, 'd'));
    peer.send(Bytes(init.begin(), init.begin() + 24));
    for (int i = 0; i < 30; ++i) peer.send(Bytes{'d'}).sleep_ms(200);  // each wait is short
    peer.stall(5000);
    peer.start();
    vt::ClientPtr c = vt::make_client();
    EXPECT_EQ(vnc_set_connect_timeout(c.get(), 1000), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vt::connect_client(c.get(), peer), -1);
    EXPECT_LT(ms_since(t0), 1500);
    EXPECT_GE(ms_since(t0), 950);
    EXPECT_STREQ(vnc_client_error(c.get()), "Timed out connecting to VNC server");
    EXPECT_EQ(vnc_client_os_error(c.get()), ETIMEDOUT);
}

// A listening socket whose accept queue is full drops further connection attempts, so a TCP
// connect to it stays in progress until the deadline. The text is the connect deadline's own, as
// for a deadline met in the handshake.
TEST(ConnectDeadline, ATcpConnectThatNeverCompletesNamesTheTimeOut) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 0), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &len), 0);
    std::vector<int> fill;  // never accepted: they fill the queue
    for (int i = 0; i < 4; ++i) {
        fill.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        connect(fill.back(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    std::this_thread::sleep_for(100ms);
    vt::ClientPtr c = vt::make_client();
    ASSERT_EQ(vnc_set_connect_timeout(c.get(), 700), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_connect(c.get(), "127.0.0.1", ntohs(a.sin_port), nullptr), -1);
    EXPECT_LT(ms_since(t0), 1200);
    EXPECT_EQ(vnc_client_os_error(c.get()), ETIMEDOUT);
    EXPECT_STREQ(vnc_client_error(c.get()), "Timed out connecting to VNC server");
    for (int s : fill) close(s);
    close(l);
}

TEST(ConnectDeadline, InvalidSettingsAreRefused) {
    vt::ClientPtr c = vt::make_client();
    EXPECT_EQ(vnc_set_connect_timeout(c.get(), 0), -1);
    EXPECT_EQ(vnc_set_connect_timeout(nullptr, 100), -1);
    EXPECT_EQ(vnc_set_max_framebuffer_pixels(c.get(), 0), -1);
    EXPECT_EQ(vnc_set_refuse_empty_password(nullptr, 1), -1);
}

// --- Framebuffer size limit ---------------------------------------------------------------------

TEST(FramebufferLimit, ServerInitBeyondTheLimitFailsTheConnect) {
    struct Case {
        uint16_t w, h;
        int32_t limit;  // 0: the default
        bool fits;
    };
    const Case cases[] = {{46000, 46000, 0, false},
                          {65535, 65535, 0, false},
                          {8192, 8192, 0, true},
                          {64, 48, 64 * 48, true},
                          {64, 48, 64 * 48 - 1, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
        vt::ScriptedPeer peer;
        vt::Handshake hs;
        hs.width = k.w;
        hs.height = k.h;
        vt::script_handshake(peer, hs);
        peer.stall(3000);
        peer.start();
        vt::ClientPtr c = vt::make_client();
        if (k.limit != 0) {
            ASSERT_EQ(vnc_set_max_framebuffer_pixels(c.get(), k.limit), 0);
        }
        const int r = vt::connect_client(c.get(), peer);
        EXPECT_EQ(r, k.fits ? 0 : -1);
        if (!k.fits) {
            const std::string want = "Framebuffer size " + std::to_string(k.w) + "x" +
                                     std::to_string(k.h) + " from server exceeds the limit";
            EXPECT_EQ(vt::global_error(), want);
            EXPECT_TRUE(peer.messages().empty()) << "set-up sent for a refused framebuffer";
        }
    }
}

TEST(FramebufferLimit, DesktopSizeBeyondTheLimitEndsTheConnection) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    peer.wait_count(rfb::UPDATE_REQUEST, 1);
    // The resize and a rectangle that would paint all of it.
    peer.send(rfb::cat({rfb::update_header(2), rfb::rect(0, 0, 46000, 46000, -223),
                        rfb::rect(0, 0, 46000, 46000, 2), vt::rre_header(0, 0x00FF0000)}));
    peer.stall(5000);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_TRUE(vt::wait_status(c.get(), VNC_STATUS_ERROR));
    EXPECT_EQ(vt::client_error(c.get()),
              "Framebuffer size 46000x46000 from server exceeds the limit");
    int w = 0, h = 0;
    EXPECT_EQ(vnc_get_dimensions(c.get(), &w, &h), 0);
    EXPECT_EQ(w, 64);  // the framebuffer it had stays
    EXPECT_EQ(h, 48);
}

// --- Framebuffer lock: a caller waits about one rectangle ---------------------------------------

TEST(FramebufferLock, ACallerGetsTheLockBetweenTwoRectangles) {
    constexpr uint16_t W = 1920, H = 1080;
    constexpr int RECTS = 400;  // background-only RRE: 20 bytes on the wire, 8 MB of painting each
    vt::ScriptedPeer peer;
    vt::Handshake hs;
    hs.width = W;
    hs.height = H;
    vt::script_handshake(peer, hs);
    peer.wait_count(rfb::UPDATE_REQUEST, 1);
    Bytes update = rfb::update_header(RECTS);
    for (int i = 0; i < RECTS; ++i)
        update = rfb::cat(
            {update, rfb::rect(0, 0, W, H, 2), vt::rre_header(0, static_cast<uint32_t>(i))});
    peer.send(update).stall(10000);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_TRUE(vt::wait_until([&] { return c->screen.rects_applied.load() > 0; }));
    uint64_t worst = 0;
    int samples = 0;
    while (c->screen.rects_applied.load() < RECTS - 20 && samples < 50) {
        const uint64_t asked = c->screen.rects_applied.load();
        uint32_t *px;
        int stride, w, h;
        vnc_lock_framebuffer(c.get(), &px, &stride, &w, &h);
        const uint64_t got = c->screen.rects_applied.load();
        vnc_unlock_framebuffer(c.get());
        worst = std::max(worst, got - asked);
        ++samples;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(samples, 5);
    // Without the hand-over a caller waits for nearly all 400; a loaded machine may keep a woken
    // caller off the processor past the worker's short wait for it now and then.
    EXPECT_LE(worst, 10u) << "rectangles the worker applied while a caller waited for the lock";
}

// --- A server that stops reading ----------------------------------------------------------------

// A server that completes the handshake and then reads nothing, with a small receive window,
// until done is set.
std::unique_ptr<vt::RawServer> server_that_stops_reading(std::atomic<bool> &done) {
    return std::make_unique<vt::RawServer>(
        [&done](int fd) {
            vt::serve_handshake(fd, 64, 48, "stops reading");
            while (!done) std::this_thread::sleep_for(10ms);
        },
        4096);
}

TEST(SendTimeout, ABlockedSendFailsAndEndsTheConnection) {
    std::atomic<bool> done{false};
    auto server = server_that_stops_reading(done);
    vt::ClientPtr c = vt::make_client();
    c->settings.send_timeout_ms = 300;
    ASSERT_EQ(vnc_connect(c.get(), "127.0.0.1", server->port(), nullptr), 0);
    const std::string big(8 << 20, 'x');  // far more than both socket buffers hold
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_send_client_cut_text(c.get(), big.data(), static_cast<int>(big.size())), -1);
    EXPECT_LT(ms_since(t0), 3000);
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_ERROR);
    EXPECT_STREQ(vnc_client_error(c.get()), "Send timed out: the server stopped reading");
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_send_key(c.get(), 0x61, 1), -1);  // nothing queues behind the stuck send
    EXPECT_LT(ms_since(t0), 100);
    done = true;
    EXPECT_EQ(vnc_disconnect(c.get()), 0);
    expect_idle(c.get());
}

// The bound is on the whole blocked send, not on each system call: a server that reads nothing
// still lets the kernel take a little more data now and then, and each such bit restarted the
// wait. Measured with a 1 s send time-out.
TEST(SendTimeout, TheWholeSendEndsWithinTheSendTimeOut) {
    std::atomic<bool> done{false};
    auto server = server_that_stops_reading(done);
    vt::ClientPtr c = vt::make_client();
    c->settings.send_timeout_ms = 1000;
    ASSERT_EQ(vnc_connect(c.get(), "127.0.0.1", server->port(), nullptr), 0);
    const std::string big(8 << 20, 'x');  // far more than both socket buffers hold
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_send_client_cut_text(c.get(), big.data(), static_cast<int>(big.size())), -1);
    const long took = ms_since(t0);
    // What the kernel takes at once goes in the first moments; after that nothing was read.
    EXPECT_LT(took, 2000) << "a send to a server that reads nothing ended after " << took << " ms";
    EXPECT_STREQ(vnc_client_error(c.get()), "Send timed out: the server stopped reading");
    done = true;
    vnc_disconnect(c.get());
}

// A server that reads a little now and then (a drip, as with a name sent a byte at a time) makes
// every system call progress, so a bound per call never ends the send, and a key press waits
// behind it for as long as the server likes.
TEST(SendTimeout, ADrippingReaderCannotHoldOtherSendersWithoutLimit) {
    std::atomic<bool> done{false};
    vt::RawServer server(
        [&](int fd) {
            vt::serve_handshake(fd, 64, 48, "reads a drip");
            uint8_t buf[16384];
            while (!done) {  // 16 KiB every 700 ms
                recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                std::this_thread::sleep_for(700ms);
            }
        },
        4096);
    vt::ClientPtr c = vt::make_client();
    c->settings.send_timeout_ms = 1000;
    ASSERT_EQ(vnc_connect(c.get(), "127.0.0.1", server.port(), nullptr), 0);
    const std::string big(8 << 20, 'x');
    std::thread cut(
        [&] { vnc_send_client_cut_text(c.get(), big.data(), static_cast<int>(big.size())); });
    std::this_thread::sleep_for(200ms);
    std::atomic<bool> key_returned{false};
    auto t0 = std::chrono::steady_clock::now();
    std::thread key([&] {
        vnc_send_key(c.get(), 0x61, 1);
        key_returned = true;
    });
    const bool in_time = vt::wait_until([&] { return key_returned.load(); }, 6000);
    EXPECT_TRUE(in_time) << "a key press still waited after " << ms_since(t0)
                         << " ms (send time-out 1000 ms)";
    done = true;  // the server closes: everything blocked ends
    key.join();
    cut.join();
    vnc_disconnect(c.get());
}

// --- Sync: the server's answer to a request sent after the input -------------------------------

size_t whole_screen_requests(const vt::PeerView &v, int *keys_before_last = nullptr) {
    size_t n = 0;
    int keys = 0;
    for (const auto &m : v.messages) {
        if (m.type == rfb::KEY_EVENT) ++keys;
        if (m.type == rfb::UPDATE_REQUEST && rfb::update_request(m.bytes).incremental == 0) {
            ++n;
            if (keys_before_last != nullptr) *keys_before_last = keys;
        }
    }
    return n;
}

TEST(Sync, ReturnsOnceTheServerAnsweredARequestSentAfterTheInput) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    peer.wait_count(rfb::UPDATE_REQUEST, 1).send(rfb::raw_update(0, 0, 4, 4, 1));
    peer.wait([](const vt::PeerView &v) { return whole_screen_requests(v) == 2; }, "sync request");
    peer.sleep_ms(300).send(rfb::raw_update(0, 0, 4, 4, 2)).stall(5000);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_TRUE(vt::wait_until([&] { return c->conn.updates_done.load() == 1; }));
    EXPECT_EQ(vnc_send_key(c.get(), 0x61, 1), 0);
    EXPECT_EQ(vnc_send_key(c.get(), 0x61, 0), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_sync(c.get(), 5000), 0) << vnc_client_error(c.get());
    EXPECT_GE(ms_since(t0), 280);  // it waited for the answer, not for an earlier update
    EXPECT_EQ(vt::pixel_at(c.get(), 0, 0), 2u);
    int keys = -1;
    EXPECT_TRUE(
        peer.wait_for([&](const vt::PeerView &v) { return whole_screen_requests(v, &keys) == 2; }));
    EXPECT_EQ(keys, 2);  // the request came after the input
}

TEST(Sync, FailsWhenNotConnectedOrUnanswered) {
    vt::ClientPtr c = vt::make_client();
    EXPECT_EQ(vnc_sync(c.get(), 100), -1);
    EXPECT_STREQ(vnc_client_error(c.get()), "Not connected");
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    peer.stall(5000);  // answers nothing
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_sync(c.get(), 300), -1);
    EXPECT_GE(ms_since(t0), 290);
    EXPECT_STREQ(vnc_client_error(c.get()), "Timed out waiting for the server");
}

// Xvnc was seen to answer the whole-screen request within half a millisecond on loopback, and to
// send nothing more while its screen stays still. The answer can then be in the socket before the
// calling thread, back from its send, has counted what had arrived; an answer counted as "arrived
// before the request" is never taken, and the call times out. Holding the stream's receive lock,
// which that count takes, keeps the caller where a busy machine's scheduler may leave it.
TEST(Sync, AnAnswerInBeforeTheCallerLooksIsTheAnswer) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    peer.wait_count(rfb::UPDATE_REQUEST, 1).send(rfb::raw_update(0, 0, 4, 4, 1));
    // At once, and the incremental requests get nothing (the screen does not change).
    peer.wait([](const vt::PeerView &v) { return whole_screen_requests(v) == 2; }, "sync request");
    peer.send(rfb::raw_update(0, 0, 4, 4, 2)).stall(5000);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_TRUE(vt::wait_until([&] { return c->conn.updates_done.load() == 1; }));
    const size_t answer_size = rfb::raw_update(0, 0, 4, 4, 2).size();
    int r = 1;
    bool answered_while_held = false;
    {
        std::unique_lock<std::mutex> hold(c->conn.in.recv_lock);
        std::thread sync([&] { r = vnc_sync(c.get(), 1500); });
        // Until the answer waits in the socket; a client that counts before it sends is held up
        // before its request leaves, and nothing comes.
        answered_while_held = vt::wait_until(
            [&] {
                return peer.wait_for(
                           [](const vt::PeerView &v) { return whole_screen_requests(v) == 2; },
                           0) &&
                       c->conn.in.source->waiting() >= answer_size;
            },
            500);
        hold.unlock();
        sync.join();
    }
    EXPECT_EQ(r, 0) << vnc_client_error(c.get())
                    << (answered_while_held ? " (the answer was in before the count)" : "");
    EXPECT_EQ(vt::pixel_at(c.get(), 0, 0), 2u);
    EXPECT_TRUE(peer.wait_for([](const vt::PeerView &v) { return whole_screen_requests(v) == 2; }));
}

// --- What the server said reaches the caller ----------------------------------------------------

TEST(ServerReport, RefusalReasonAndHandshakeDetails) {
    vt::ScriptedPeer peer;
    peer.send(rfb::greeting(3, 8)).expect(12);
    peer.send(rfb::refusal(true, "Too many security failures")).stall(3000);
    peer.start();
    vt::ClientPtr c = vt::make_client();
    EXPECT_EQ(vt::connect_client(c.get(), peer), -1);
    EXPECT_STREQ(vnc_client_error(c.get()), "Too many security failures");
    vnc_server_info info{};
    info.size = sizeof info;
    ASSERT_EQ(vnc_get_server_info(c.get(), &info), 0);
    EXPECT_STREQ(info.greeting, "RFB 003.008");
    EXPECT_EQ(info.version_minor, 8);
    EXPECT_EQ(info.security_type_count, 0);
    EXPECT_EQ(info.width, 0);
}

TEST(ServerReport, DetailsOfAConnection) {
    vt::ScriptedPeer peer;
    vt::Handshake hs;
    hs.offered = {16, 1, 2};
    hs.name = "the desktop";
    hs.width = 320;
    hs.height = 200;
    vt::script_handshake(peer, hs);
    peer.stall(3000);
    vt::ClientPtr c = vt::make_client();
    vnc_server_info info{};
    info.size = sizeof info;
    EXPECT_EQ(vnc_get_server_info(c.get(), &info), -1);  // nothing to report yet
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_EQ(vnc_get_server_info(c.get(), &info), 0);
    EXPECT_EQ(info.security_type_count, 3);
    EXPECT_EQ(std::vector<int>(info.security_types, info.security_types + 3),
              (std::vector<int>{16, 1, 2}));
    EXPECT_EQ(info.security_type, 1);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 200);
    EXPECT_STREQ(info.desktop_name, "the desktop");
    EXPECT_EQ(info.bits_per_pixel, 32);
    // A caller built against a smaller record gets only what it has room for.
    vnc_server_info small{};
    small.size = offsetof(vnc_server_info, width);
    small.width = -7;
    ASSERT_EQ(vnc_get_server_info(c.get(), &small), 0);
    EXPECT_EQ(small.width, -7);
    EXPECT_EQ(small.security_type, 1);
}

TEST(ServerReport, EmptyPasswordIsNeverGuessedWhenRefused) {
    vt::ScriptedPeer peer;
    peer.send(rfb::greeting(3, 8)).expect(12, "version");
    peer.send(rfb::security_types({2})).stall(3000);
    peer.start();
    vt::ClientPtr c = vt::make_client();
    ASSERT_EQ(vnc_set_refuse_empty_password(c.get(), 1), 0);
    EXPECT_EQ(vt::connect_client(c.get(), peer), -1);
    EXPECT_STREQ(vnc_client_error(c.get()), "Server requires a password");
    EXPECT_TRUE(peer.wait_client_closed());
    EXPECT_EQ(peer.received().size(), 12u) << "a choice or a response was sent";
}

// An update the server sent in answer to an earlier request can still be on its way when vnc_sync
// sends its own request. That update was written before the server read the input or the sync
// request, so it says nothing about them: sync must not count it as the answer. The server here
// reads nothing at all after the worker's second request, so no update can answer the sync.
TEST(Sync, AnUpdateAlreadyOnTheWayIsNotTheAnswer) {
    std::atomic<bool> second_update_started{false};
    std::atomic<bool> sync_called{false};
    std::atomic<bool> done{false};
    std::atomic<size_t> read_after_second_request{0};
    vt::RawServer server([&](int fd) {
        // Handshake; then SetPixelFormat, SetEncodings and the first (full) request.
        if (!vt::serve_handshake(fd, 64, 48, "in flight") || !vt::recv_all(fd, 20 + 28 + 10))
            return;
        if (!vt::send_all(fd, rfb::raw_update(0, 0, 4, 4, 1))) return;
        if (!vt::recv_all(fd, 10)) return;  // the incremental request that follows the update
        // Its answer leaves at once; the network delivers its first byte, the rest a little later.
        if (!vt::send_all(fd, Bytes{0})) return;
        second_update_started = true;
        vt::wait_until([&] { return sync_called.load(); });
        std::this_thread::sleep_for(200ms);
        if (!vt::send_all(fd, Bytes{0, 0, 0})) return;  // padding, no rectangles
        // From here the server reads nothing: neither the keys nor the sync request.
        uint8_t probe[64];
        while (!done) {
            ssize_t n = recv(fd, probe, sizeof probe, MSG_DONTWAIT | MSG_PEEK);
            read_after_second_request = n > 0 ? static_cast<size_t>(n) : 0;
            std::this_thread::sleep_for(10ms);
        }
    });
    vt::ClientPtr c = vt::make_client();
    ASSERT_EQ(vnc_connect(c.get(), "127.0.0.1", server.port(), nullptr), 0) << vnc_last_error();
    ASSERT_TRUE(vt::wait_until([&] { return second_update_started.load(); }));
    EXPECT_EQ(vnc_send_key(c.get(), 0x61, 1), 0);
    EXPECT_EQ(vnc_send_key(c.get(), 0x61, 0), 0);
    sync_called = true;
    const int r = vnc_sync(c.get(), 1500);
    EXPECT_EQ(r, -1) << "vnc_sync returned 0 although the server has read none of the input nor "
                        "the sync request ("
                     << read_after_second_request.load() << " bytes wait unread at the server)";
    done = true;
    vnc_disconnect(c.get());
}

// vnc_sync promises an answer within its time-out. A caller that holds the framebuffer (to read
// pixels while it waits for the server) must get -1, not a thread stuck for good. Run in a child
// process so that a stuck call can be ended.
TEST(Sync, TimeOutHoldsWhileTheCallerHoldsTheFramebuffer) {
    int reached[2];
    ASSERT_EQ(pipe(reached), 0);
    // The child makes every thread it uses (the peer's, the worker) after the fork.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // the child ends by itself whatever happens
        vt::ScriptedPeer peer;
        vt::script_handshake(peer, {});
        peer.stall(8000);
        peer.start();
        vnc_client *c = vnc_create();
        if (vnc_connect(c, "127.0.0.1", peer.port(), nullptr) != 0) _exit(2);
        uint32_t *px;
        int stride, w, h;
        vnc_lock_framebuffer(c, &px, &stride, &w, &h);
        if (write(reached[1], "s", 1) != 1) _exit(4);  // about to call vnc_sync
        const int r = vnc_sync(c, 200);
        vnc_unlock_framebuffer(c);
        _exit(r == -1 ? 0 : 3);
    }
    int status = 0;
    const bool ended =
        vt::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 4000);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(reached[1]);
    char mark = 0;
    EXPECT_EQ(read(reached[0], &mark, 1), 1) << "the child never reached vnc_sync";
    close(reached[0]);
    EXPECT_TRUE(ended) << "vnc_sync(200 ms) still blocked after 4 s with the framebuffer held";
    if (ended) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// The time-out of vnc_sync also bounds its wait to send: a server that stopped reading keeps
// another thread's send, and then the sync request, waiting for the send time-out (here 1 s).
TEST(Sync, TimeOutHoldsWhileAnotherSendIsBlocked) {
    std::atomic<bool> done{false};
    auto server = server_that_stops_reading(done);
    vt::ClientPtr c = vt::make_client();
    c->settings.send_timeout_ms = 1000;
    ASSERT_EQ(vnc_connect(c.get(), "127.0.0.1", server->port(), nullptr), 0);
    const std::string big(8 << 20, 'x');  // far more than both socket buffers hold
    std::thread sender(
        [&] { vnc_send_client_cut_text(c.get(), big.data(), static_cast<int>(big.size())); });
    std::this_thread::sleep_for(200ms);  // the cut text now waits for buffer space
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_sync(c.get(), 300), -1);
    const long took = ms_since(t0);
    EXPECT_LT(took, 1000) << "vnc_sync(300 ms) returned after " << took << " ms";
    done = true;
    sender.join();
    vnc_disconnect(c.get());
}

}  // namespace
