// Concurrency of one client handle and of the test server: senders on several threads, callers
// reading the framebuffer while the worker resizes and draws, disconnect and destroy racing the
// worker, events read while the server records them, and server start/stop while a client
// connects. The checks below catch lost or torn messages and broken state; the ThreadSanitizer
// build (scripts/test.sh stage "tsan") runs the same cases to catch data races.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client_probe.h"
#include "encoders.h"
#include "scripted_peer.h"
#include "test_util.h"
#include "vnc_client.h"

namespace {

namespace rfb = vt::rfb;

std::string clipboard_text(vnc_client *c) {
    char buf[64] = {};
    int n = vnc_get_clipboard_text(c, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// "<prefix><a>" or "<prefix><a>:<b>".
std::string tagged(const char *prefix, int a, int b = -1) {
    char buf[64];
    if (b < 0)
        std::snprintf(buf, sizeof buf, "%s%d", prefix, a);
    else
        std::snprintf(buf, sizeof buf, "%s%d:%d", prefix, a, b);
    return buf;
}

// Runs body on n threads, each given its index, and joins them.
template <class F>
void on_threads(int n, F body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) threads.emplace_back(body, t);
    for (auto &th : threads) th.join();
}

TEST(ThreadRaces, SendersOnSeveralThreadsKeepEveryMessageWholeAndInOrder) {
    constexpr int THREADS = 4, ROUNDS = 120;
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    // Updates keep coming, so the worker's requests compete for the send lock too.
    for (int i = 0; i < 30; ++i)
        peer.wait_count(rfb::UPDATE_REQUEST, static_cast<size_t>(i) + 1, 10000)
            .send(rfb::raw_update(0, 0, 8, 8, static_cast<uint32_t>(i)));
    auto client = vt::make_client();
    vnc_client *c = client.get();
    ASSERT_TRUE(vt::start_and_connect(peer, c));

    std::atomic<int> failures{0};
    on_threads(THREADS, [&](int t) {
        for (int i = 0; i < ROUNDS; ++i) {
            const uint32_t keysym =
                0x10000u * static_cast<uint32_t>(t + 1) + static_cast<uint32_t>(i);
            if (vnc_send_key(c, keysym, 1) != 0 || vnc_send_key(c, keysym, 0) != 0) ++failures;
            if (vnc_send_pointer(c, t, i, 1) != 0) ++failures;
            const std::string text = tagged("t", t, i);
            if (vnc_send_client_cut_text(c, text.data(), static_cast<int>(text.size())) != 0)
                ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 0);
    const size_t per_kind = THREADS * ROUNDS;
    ASSERT_TRUE(peer.wait_for(
        [&](const vt::PeerView &v) {
            return v.count(rfb::KEY_EVENT) >= 2 * per_kind &&
                   v.count(rfb::POINTER_EVENT) >= per_kind &&
                   v.count(rfb::CLIENT_CUT_TEXT) >= per_kind;
        },
        20000));
    ASSERT_FALSE(peer.parse_error());

    // Per thread, its own messages arrive complete and in the order it sent them.
    std::map<int, int> next_key, next_ptr, next_cut;
    std::map<int, bool> key_down_next;
    for (const auto &m : peer.messages()) {
        if (m.type == rfb::KEY_EVENT) {
            const auto k = rfb::key_event(m.bytes);
            const int t = static_cast<int>(k.keysym >> 16) - 1;
            ASSERT_TRUE(t >= 0 && t < THREADS) << k.keysym;
            const bool want_down = !key_down_next.count(t) || key_down_next[t];
            EXPECT_EQ(static_cast<int>(k.keysym & 0xFFFF), next_key[t]);
            EXPECT_EQ(k.down, want_down ? 1 : 0);
            if (!want_down) ++next_key[t];
            key_down_next[t] = !want_down;
        } else if (m.type == rfb::POINTER_EVENT) {
            const auto p = rfb::pointer_event(m.bytes);
            ASSERT_LT(p.x, THREADS);
            EXPECT_EQ(p.y, next_ptr[p.x]++);
            EXPECT_EQ(p.buttons, 1);
        } else if (m.type == rfb::CLIENT_CUT_TEXT) {
            const std::string text = rfb::cut_text(m.bytes);
            ASSERT_EQ(text[0], 't') << text;
            const int t = text[1] - '0';
            EXPECT_EQ(text, tagged("t", t, next_cut[t]++));
        }
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(next_key[t], ROUNDS);
        EXPECT_EQ(next_ptr[t], ROUNDS);
        EXPECT_EQ(next_cut[t], ROUNDS);
    }
}

// The server resizes the desktop with every update and draws into the new one, while callers
// take the dirty rectangle, lock and read every pixel, and read the size and the clipboard.
TEST(ThreadRaces, CallersReadTheFramebufferWhileTheWorkerResizesAndDraws) {
    constexpr int UPDATES = 40;
    const std::pair<uint16_t, uint16_t> SIZES[] = {{64, 48}, {40, 72}, {96, 24}, {17, 5}};
    vt::ScriptedPeer peer;
    vt::Handshake hs;
    hs.width = 64;
    hs.height = 48;
    vt::script_handshake(peer, hs);
    vt::ZrleStream zrle;
    for (int k = 0; k < UPDATES; ++k) {
        auto [w, h] = SIZES[k % 4];
        const auto fill = static_cast<uint32_t>(k + 1);
        vt::Bytes update =
            vt::UpdateBuilder()
                .rect(0, 0, w, h, vt::ENC_DESKTOP_SIZE)
                .rect(0, 0, w, h, vt::ENC_RAW, vt::raw_payload(vt::Picture(w, h, fill)))
                .rect(0, 0, 4, 4, vt::ENC_ZRLE, zrle.payload(vt::zrle_solid_tile(fill)))
                .bytes();
        peer.send(rfb::cat({update, rfb::server_cut_text(tagged("cut ", k))}));
    }
    auto client = vt::make_client();
    vnc_client *c = client.get();
    ASSERT_TRUE(vt::start_and_connect(peer, c));

    const auto [last_w, last_h] = SIZES[(UPDATES - 1) % 4];
    auto finished = [&] {
        int w = 0, h = 0;
        vnc_get_dimensions(c, &w, &h);
        return w == last_w && h == last_h && clipboard_text(c) == tagged("cut ", UPDATES - 1);
    };
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread stopper([&] {
        vt::wait_until(finished, 20000);
        done = true;
    });
    on_threads(3, [&](int role) {
        while (!done) {
            int x = 0, y = 0, w = 0, h = 0, stride = 0;
            uint32_t *px = nullptr;
            if (role == 0 && vnc_get_dirty_rect(c, &x, &y, &w, &h) == 1) {
                if (x < 0 || y < 0 || w <= 0 || h <= 0) ++bad;
                int fw = 0, fh = 0;
                // The size may have changed since: clip to the size the lock reports. Every
                // pixel is black, a Raw fill (1 to UPDATES) or a ZRLE fill with its top byte set.
                if (vnc_lock_framebuffer(c, &px, &stride, &fw, &fh) == 0)
                    for (int r = y; r < std::min(y + h, fh); ++r)
                        for (int col = x; col < std::min(x + w, fw); ++col)
                            bad += px[r * (stride / 4) + col] > 0xFF000000u + UPDATES;
                vnc_unlock_framebuffer(c);
            } else if (role == 1) {
                if (vnc_lock_framebuffer(c, &px, &stride, &w, &h) == 0) {
                    if (stride != w * 4) ++bad;
                    uint64_t sum = 0;
                    for (int i = 0; i < w * h; ++i) sum += px[i];
                    if (sum == UINT64_MAX) ++bad;  // keeps the reads
                }
                vnc_unlock_framebuffer(c);
            } else if (role == 2) {
                if (vnc_get_dimensions(c, &w, &h) != 0) ++bad;
                std::string text = clipboard_text(c);
                if (!text.empty() && text.rfind("cut ", 0) != 0) ++bad;
            }
        }
    });
    stopper.join();
    ASSERT_TRUE(finished());
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(vnc_get_status(c), VNC_STATUS_CONNECTED);
    EXPECT_EQ(vt::pixel_at(c, last_w - 1, last_h - 1), static_cast<uint32_t>(UPDATES));
    EXPECT_EQ(vt::pixel_at(c, 0, 0), vt::cpixel_value(UPDATES));
}

class ThreadRacesTestServer : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL), 0);
        port_ = vt::start_test_server(nullptr);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        vnc_test_server_stop();
        vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL);
    }
    int port_ = -1;
};

// Disconnect (with a sender still busy) and destroy land at varying points of the worker's life:
// during its first update, while updates stream, and while it ends on a scripted fault itself.
TEST_F(ThreadRacesTestServer, DisconnectAndDestroyRaceTheWorker) {
    const int MODES[] = {VNC_TEST_MODE_NORMAL, VNC_TEST_MODE_BAD_ENCODING,
                         VNC_TEST_MODE_RRE_OVERFLOW, VNC_TEST_MODE_HUGE_CUT_TEXT};
    for (int round = 0; round < 32; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(vnc_test_server_set_mode(MODES[round % 4]), 0);
        vnc_client *c = vnc_create();
        ASSERT_EQ(vnc_connect(c, "127.0.0.1", port_, nullptr), 0) << vnc_last_error();
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop) {
                vnc_send_key(c, 'a', 1);
                vnc_send_key(c, 'a', 0);
                vnc_send_pointer(c, 1, 2, 0);
                std::this_thread::yield();
            }
        });
        // A varying head start for the worker: none, one update, or a few.
        for (int i = 0; i < (round / 4) % 3; ++i) {
            int x, y, w, h;
            vt::wait_until(
                [&] {
                    return vnc_get_dirty_rect(c, &x, &y, &w, &h) == 1 ||
                           vnc_get_status(c) != VNC_STATUS_CONNECTED;
                },
                5000);
        }
        if (round % 2 == 0) {
            EXPECT_EQ(vnc_disconnect(c), 0);
            EXPECT_EQ(vnc_get_status(c), VNC_STATUS_DISCONNECTED);
            EXPECT_EQ(c->conn.sock.load(), -1);
            stop = true;
            sender.join();
            EXPECT_EQ(vnc_send_key(c, 'b', 1), -1);
        } else {
            stop = true;
            sender.join();
        }
        vnc_destroy(c);  // on a connected handle in odd rounds
    }
    // The server came through all of it and serves the next client normally.
    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL), 0);
    auto client = vt::make_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", port_, nullptr), 0) << vnc_last_error();
    EXPECT_TRUE(
        vt::wait_until([&] { return clipboard_text(client.get()) == "TarnwickMockCutText"; }));
}

// Every recorded event is exported exactly once although exports run while the server records.
TEST_F(ThreadRacesTestServer, EventsReadWhileTheServerRecordsAreExportedOnce) {
    constexpr int CHARS = 100;  // 200 key events: fewer than the ring holds
    auto client = vt::make_client();
    ASSERT_EQ(vnc_connect(client.get(), "127.0.0.1", port_, nullptr), 0) << vnc_last_error();
    std::atomic<bool> typed{false};
    size_t keys_seen = 0;
    std::thread reader([&] {
        auto drain = [&] {
            std::vector<char> buf(65536);
            if (vnc_test_server_get_events(buf.data(), static_cast<int>(buf.size())) <= 2) return;
            for (const char *p = buf.data(); (p = std::strstr(p, "\"t\":\"key\"")) != nullptr; ++p)
                ++keys_seen;
        };
        while (!typed) drain();
        vt::wait_until([&] {
            drain();
            return keys_seen >= 2 * CHARS;
        });
    });
    EXPECT_EQ(vnc_type_text(client.get(), std::string(CHARS, 'q').c_str()), CHARS);
    typed = true;
    reader.join();
    EXPECT_EQ(keys_seen, 2u * CHARS);
}

// The caller starts and stops the server while another thread
// keeps connecting a client to its port: connects fail or succeed, nothing hangs or leaks.
TEST(ThreadRaces, TestServerStartAndStopWhileAClientConnects) {
    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL), 0);
    // The port that the system picks is the one every start below takes again.
    ASSERT_EQ(vnc_test_server_start(0, nullptr), 0);
    const int port = vnc_test_server_port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(vnc_test_server_stop(), 0);
    std::atomic<bool> done{false};
    std::atomic<int> connected{0}, refused{0};
    std::thread connector([&] {
        auto client = vt::make_client();
        while (!done) {
            if (vnc_connect(client.get(), "127.0.0.1", port, nullptr) == 0) {
                ++connected;
                int x, y, w, h;
                vt::wait_until(
                    [&] {
                        return vnc_get_dirty_rect(client.get(), &x, &y, &w, &h) == 1 ||
                               vnc_get_status(client.get()) != VNC_STATUS_CONNECTED;
                    },
                    1000);
            } else {
                ++refused;
            }
            vnc_disconnect(client.get());
        }
    });
    int started = 0;
    for (int i = 0; i < 40; ++i) {
        if (vnc_test_server_start(port, nullptr) == 0) ++started;
        const int before = connected.load();
        // Stop at varying moments: at once, or once a client got through this time.
        if (i % 2) vt::wait_until([&] { return connected.load() > before; }, 1000);
        EXPECT_EQ(vnc_test_server_stop(), 0);
    }
    done = true;
    connector.join();
    EXPECT_EQ(started, 40);
    EXPECT_GT(connected.load(), 0);
    EXPECT_GT(connected.load() + refused.load(), 0);
    // Stopped for good: nothing listens on the port any more.
    auto client = vt::make_client();
    EXPECT_EQ(vnc_connect(client.get(), "127.0.0.1", port, nullptr), -1);
    EXPECT_STREQ(vnc_last_error(), "Could not connect to VNC server");
}

}  // namespace
