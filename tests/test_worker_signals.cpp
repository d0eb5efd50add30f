// A healthy connection survives signals aimed at its worker while other threads hold the
// framebuffer lock and poll the dirty rectangle: every update is applied and handed out.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "client_probe.h"

namespace {

namespace rfb = vt::rfb;

std::atomic<int> g_signals{0};
void count_signal(int) {
    g_signals.fetch_add(1, std::memory_order_relaxed);
}

struct Area {
    int x, y, w, h;
    bool contains(const Area &o) const {
        return o.x >= x && o.y >= y && o.x + o.w <= x + w && o.y + o.h <= y + h;
    }
};

constexpr int WIDTH = 64;
constexpr int HEIGHT = 48;
constexpr int BAND = 4;
constexpr int UPDATES = 240;

Area area_of(int i) {
    return {(i * 8) % (WIDTH - 16), (i * BAND) % HEIGHT, 16, BAND};
}
uint32_t value_of(int i) {
    return 0x00010000u * static_cast<uint32_t>(i + 1);
}

TEST(WorkerSignals, UpdatesSurviveSignalsLockHoldersAndPollers) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: every interrupted wait fails with EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    vt::ScriptedPeer peer;
    vt::Handshake hs;
    hs.width = WIDTH;
    hs.height = HEIGHT;
    vt::script_handshake(peer, hs);
    for (int i = 0; i < UPDATES; ++i) {
        Area a = area_of(i);
        // Half of the updates arrive in two pieces, so the worker waits inside a rectangle.
        vt::Bytes u =
            rfb::raw_update(static_cast<uint16_t>(a.x), static_cast<uint16_t>(a.y),
                            static_cast<uint16_t>(a.w), static_cast<uint16_t>(a.h), value_of(i));
        peer.wait_count(rfb::UPDATE_REQUEST, static_cast<size_t>(i) + 1);
        if (i % 2) {
            size_t half = u.size() / 2;
            peer.send(vt::Bytes(u.begin(), u.begin() + static_cast<long>(half))).sleep_ms(1);
            peer.send(vt::Bytes(u.begin() + static_cast<long>(half), u.end()));
        } else {
            peer.send(u);
        }
    }
    peer.wait_count(rfb::UPDATE_REQUEST, UPDATES + 1, 30000);

    // The worker inherits the mask of the connecting thread: SIGUSR1 open there, blocked in every
    // other thread of the test, so that the process-directed signals all land on the worker.
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

    std::atomic<bool> stop{false};
    std::thread locker([&] {
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        uint32_t sink = 0;
        while (!stop) {
            uint32_t *px;
            int stride, w, h;
            if (vnc_lock_framebuffer(c.get(), &px, &stride, &w, &h) == 0) {
                for (int k = 0; k < w * h; k += 97) sink += px[k];
                kill(getpid(), SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            vnc_unlock_framebuffer(c.get());
            kill(getpid(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        (void)sink;
    });
    std::mutex seen_lock;
    std::vector<Area> handed_out;
    auto poll_once = [&] {
        Area a{};
        if (vnc_get_dirty_rect(c.get(), &a.x, &a.y, &a.w, &a.h) == 1) {
            std::lock_guard<std::mutex> g(seen_lock);
            handed_out.push_back(a);
        }
    };
    std::thread poller([&] {
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        while (!stop) poll_once();
    });

    EXPECT_TRUE(peer.wait_script_done(60000));
    stop = true;
    locker.join();
    poller.join();
    poll_once();

    EXPECT_EQ(peer.failure(), "");
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED) << vt::client_error(c.get());
    EXPECT_EQ(peer.count(rfb::UPDATE_REQUEST), static_cast<size_t>(UPDATES) + 1);
    EXPECT_GT(g_signals.load(), 100);

    // Every update's area went out inside some dirty rectangle.
    int missing = 0;
    for (int i = 0; i < UPDATES; ++i) {
        bool found = false;
        for (const Area &a : handed_out) found = found || a.contains(area_of(i));
        if (!found) ++missing;
    }
    EXPECT_EQ(missing, 0);
    // And the pixels are those of the last update that covered each one.
    std::vector<uint32_t> want(WIDTH * HEIGHT, 0);
    for (int i = 0; i < UPDATES; ++i) {
        Area a = area_of(i);
        for (int y = a.y; y < a.y + a.h; ++y)
            for (int x = a.x; x < a.x + a.w; ++x)
                want[static_cast<size_t>(y * WIDTH + x)] = value_of(i);
    }
    int wrong = 0;
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x)
            wrong += vt::pixel_at(c.get(), x, y) != want[static_cast<size_t>(y * WIDTH + x)];
    EXPECT_EQ(wrong, 0);

    vnc_disconnect(c.get());
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
