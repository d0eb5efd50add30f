// ZRLE drawn on the connection's drawing thread while the worker reads on: every change lands in
// wire order, an update is seen (and answered) only once all of it is drawn, a rectangle that
// fails to draw ends the connection with its own text, and every ending leaves nothing behind.
// Each case runs with the drawing thread and without it (the worker drawing, as on one
// processor); both must give the same screens.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/draw_thread.h"
#include "decoder_session.h"
#include "draw_apart_as.h"
#include "encoders.h"
#include "test_util.h"

namespace {

using namespace vt;

struct DrawMode {
    const char *name;
    int apart;  // draw_apart_choice
};

class DrawApartTest : public ::testing::TestWithParam<DrawMode> {
   private:
    DrawApartAs choice_{GetParam().apart};
};

// The screen a client must hold, updated as the rectangles it is sent.
struct Model {
    Picture screen;

    void draw(int x, int y, const Picture &pic, bool compact) {
        for (int r = 0; r < pic.h; ++r)
            for (int col = 0; col < pic.w; ++col)
                screen.set(x + col, y + r, compact ? cpixel_value(pic.at(col, r)) : pic.at(col, r));
    }
    void copy(int sx, int sy, int x, int y, int w, int h) {
        draw(x, y, screen.crop(sx, sy, w, h), false);
    }
};

// Updates of several rectangles each, mostly ZRLE with CopyRect and Raw between them that read
// and overwrite what the ZRLE rectangles drew, a rectangle large enough to outgrow the drawing
// ring, and a resize.
class UpdateScript {
   public:
    UpdateScript(int w, int h, uint32_t seed) : rng_(seed) { model_.screen = Picture(w, h); }

    Bytes next(bool large) {
        UpdateBuilder u;
        const int rects = 2 + below(6);
        for (int i = 0; i < rects; ++i) {
            const int kind = i == 0 || below(4) != 0 ? 0 : 1 + below(2);
            const int w = large && i == 0 ? model_.screen.w : 1 + below(kind == 0 ? 200 : 120);
            const int h = large && i == 0 ? model_.screen.h : 1 + below(kind == 0 ? 150 : 90);
            const int x = below(model_.screen.w - w + 1), y = below(model_.screen.h - h + 1);
            const auto rx = static_cast<uint16_t>(x), ry = static_cast<uint16_t>(y);
            const auto rw = static_cast<uint16_t>(w), rh = static_cast<uint16_t>(h);
            if (kind == 1) {
                const int sx = below(model_.screen.w - w + 1), sy = below(model_.screen.h - h + 1);
                u.rect(rx, ry, rw, rh, ENC_COPYRECT,
                       copyrect_payload(static_cast<uint16_t>(sx), static_cast<uint16_t>(sy)));
                model_.copy(sx, sy, x, y, w, h);
                continue;
            }
            const Picture pic = noise_picture(w, h, static_cast<uint32_t>(rng_()));
            if (kind == 2) {
                u.rect(rx, ry, rw, rh, ENC_RAW, raw_payload(pic));
            } else {
                u.rect(rx, ry, rw, rh, ENC_ZRLE, zrle_.payload(zrle_tiles_from_picture(pic)));
            }
            model_.draw(x, y, pic, kind == 0);
        }
        return u.bytes();
    }

    // A DesktopSize rectangle, then ZRLE on the new, black screen.
    Bytes resize(int w, int h) {
        model_.screen = Picture(w, h);
        const Picture pic = noise_picture(w / 2, h / 2, static_cast<uint32_t>(rng_()));
        model_.draw(1, 1, pic, true);
        return UpdateBuilder()
            .rect(0, 0, static_cast<uint16_t>(w), static_cast<uint16_t>(h), ENC_DESKTOP_SIZE)
            .rect(1, 1, static_cast<uint16_t>(pic.w), static_cast<uint16_t>(pic.h), ENC_ZRLE,
                  zrle_.payload(zrle_tiles_from_picture(pic)))
            .bytes();
    }

    const Picture &screen() const { return model_.screen; }

   private:
    int below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

    std::mt19937 rng_;
    Model model_;
    ZrleStream zrle_;
};

// After each update the client asks for the next one, and its screen is then exactly the
// model's: nothing of the update is missing, nothing of the next one is there yet (the server
// sends it only after that request).
TEST_P(DrawApartTest, EachAnsweredUpdateIsOnTheScreenWhole) {
    constexpr int W = 640, H = 480;  // a whole-screen ZRLE rectangle outgrows the first ring
    DecoderSession s(W, H);
    ASSERT_TRUE(s.ready());
    UpdateScript script(W, H, 77);
    for (int k = 0; k < 24; ++k) {
        const Bytes update = k == 16 ? script.resize(320, 200) : script.next(k % 8 == 3);
        ASSERT_TRUE(s.apply(update)) << "update " << k << ": " << s.error();
        const Picture got = s.framebuffer();
        ASSERT_EQ(got.w, script.screen().w);
        ASSERT_EQ(got.h, script.screen().h);
        ASSERT_TRUE(got.px == script.screen().px) << "update " << k;
    }
    EXPECT_EQ(s.status(), VNC_STATUS_CONNECTED);
}

// Updates sent back to back, without waiting for requests, and the end of the server's stream
// right after the last: every update is drawn before the connection is seen to end.
TEST_P(DrawApartTest, WhatArrivedBeforeTheServerClosedIsAllDrawn) {
    constexpr int W = 400, H = 300;
    DecoderSession s(W, H);
    ASSERT_TRUE(s.ready());
    UpdateScript script(W, H, 78);
    Bytes all;
    for (int k = 0; k < 30; ++k) append(all, script.next(k == 10));
    s.send(all);
    s.peer().shutdown_write();
    ASSERT_TRUE(s.wait_error());
    EXPECT_TRUE(s.framebuffer().px == script.screen().px);
}

// The server sends an update, then only the start of the next one, and stalls inside its
// rectangle: the first update is drawn and published at once all the same (not once the drawing
// thread's own idle wait of a second ends), and the second once the rest of it comes. (The screen
// is looked at only at the end: a worker that draws holds the framebuffer while it waits inside a
// rectangle.)
TEST_P(DrawApartTest, AnUpdateIsPublishedWhileTheNextOneIsStillComing) {
    constexpr int W = 320, H = 240;
    DecoderSession s(W, H);
    ASSERT_TRUE(s.ready());
    Model model;
    model.screen = Picture(W, H);
    ZrleStream z;
    auto update = [&](int x, int y, const Picture &pic) {
        model.draw(x, y, pic, true);
        return UpdateBuilder()
            .rect(static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(pic.w),
                  static_cast<uint16_t>(pic.h), ENC_ZRLE, z.payload(zrle_tiles_from_picture(pic)))
            .bytes();
    };
    // A first update starts the drawing thread, which then waits for more.
    ASSERT_TRUE(s.apply(update(200, 0, noise_picture(16, 16, 300))));
    const Bytes one = update(0, 0, noise_picture(64, 64, 301));
    const Bytes two = update(100, 100, noise_picture(100, 80, 302));
    // The update's header, the rectangle's, the payload's length and a little of the payload.
    const size_t cut = 4 + 12 + 4 + 10;
    ASSERT_GT(two.size(), cut);
    std::atomic<uint64_t> &done = s.client()->conn.updates_done;
    const uint64_t before = done.load();
    Bytes sent = one;
    sent.insert(sent.end(), two.begin(), two.begin() + static_cast<std::ptrdiff_t>(cut));
    s.send(sent);
    EXPECT_TRUE(wait_until([&] { return done.load() == before + 1; }, 500));
    EXPECT_EQ(s.status(), VNC_STATUS_CONNECTED);
    s.send(Bytes(two.begin() + static_cast<std::ptrdiff_t>(cut), two.end()));
    ASSERT_TRUE(wait_until([&] { return done.load() == before + 2; })) << s.error();
    EXPECT_TRUE(s.framebuffer().px == model.screen.px);
    EXPECT_EQ(s.status(), VNC_STATUS_CONNECTED);
}

// A caller holds the framebuffer while ZRLE streams in, so nothing can be drawn: the worker fills
// the ring and waits for room. Once the caller lets go, every rectangle is drawn in order. The
// pieces come in two sizes, each about a third of the ring, so later ones go back to the ring's
// start while earlier ones still wait to be drawn. Each rectangle stays partly visible, so a
// piece overwritten before it was drawn would show.
TEST_P(DrawApartTest, AHeldFramebufferFillsTheRingAndNothingIsLost) {
    constexpr int STEP = 60, PIECES = 10, W = STEP * (PIECES - 1) + 300, H = 250;
    DecoderSession s(W, H);
    ASSERT_TRUE(s.ready());
    Model model;
    model.screen = Picture(W, H);
    ZrleStream z;
    Bytes all;
    for (int k = 0; k < PIECES; ++k) {
        const Picture pic = noise_picture(300, k % 2 == 0 ? 250 : 200, 100 + k);
        const auto x = static_cast<uint16_t>(STEP * k);
        append(all, UpdateBuilder()
                        .rect(x, 0, 300, static_cast<uint16_t>(pic.h), ENC_ZRLE,
                              z.payload(zrle_tiles_from_picture(pic)))
                        .bytes());
        model.draw(x, 0, pic, true);
    }
    uint32_t *px = nullptr;
    int stride = 0, w = 0, h = 0;
    ASSERT_EQ(vnc_lock_framebuffer(s.client(), &px, &stride, &w, &h), 0);
    s.send(all);
    if (GetParam().apart == 1) {
        // The ten pieces are more than the 1 MiB ring holds: the worker must wait for room.
        EXPECT_TRUE(wait_until([&] { return s.client()->drawing.room_waits() > 0; }, 10000));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const uint64_t drawn_while_held = s.client()->screen.rects_applied.load();
    vnc_unlock_framebuffer(s.client());
    s.peer().shutdown_write();
    ASSERT_TRUE(s.wait_error());
    EXPECT_EQ(drawn_while_held, 0u);
    EXPECT_EQ(s.client()->screen.rects_applied.load(), static_cast<uint64_t>(PIECES));
    EXPECT_TRUE(s.framebuffer().px == model.screen.px);
}

// A damaged rectangle ends the connection with the decoder's text even when the server has gone
// by the time the failure is known, and the update it was in is never answered; the rectangle
// before it stays drawn.
struct FailureCase {
    const char *name;
    bool then_cut_short;  // another rectangle follows, cut short by the server's close
};

class DrawApartFailureTest : public ::testing::TestWithParam<std::tuple<DrawMode, FailureCase>> {
   private:
    DrawApartAs choice_{std::get<0>(GetParam()).apart};
};

TEST_P(DrawApartFailureTest, TheDamagedRectangleNamesTheEnding) {
    const FailureCase &c = std::get<1>(GetParam());
    DecoderSession s(200, 100);
    ASSERT_TRUE(s.ready());
    ZrleStream z;
    const Picture good = noise_picture(150, 90, 5);
    UpdateBuilder u;
    u.rect(0, 0, 150, 90, ENC_ZRLE, z.payload(zrle_tiles_from_picture(good)));
    u.rect(0, 0, 16, 16, ENC_ZRLE, z.payload({3, 1, 2, 3, 4, 5, 6, 7, 8}));  // palette cut short
    Bytes bytes = u.bytes();
    if (c.then_cut_short) {
        const Bytes next = z.payload(zrle_tiles_from_picture(noise_picture(64, 64, 6)));
        // The update said two rectangles; a third one's header is ignored, so send a new update
        // with half of a rectangle instead.
        append(bytes, UpdateBuilder().rect(0, 0, 64, 64, ENC_ZRLE, next).bytes());
        bytes.resize(bytes.size() - next.size() / 2);
    }
    s.send(bytes);
    if (c.then_cut_short) s.peer().close();
    ASSERT_TRUE(s.wait_error());
    EXPECT_EQ(s.error(), "Failed to decode rect");
    EXPECT_EQ(s.requests().size(), 1u) << "the failed update was answered";
    const Picture got = s.framebuffer();
    for (int y = 0; y < good.h; y += 17)
        for (int x = 16; x < good.w; x += 13)
            ASSERT_EQ(got.at(x, y), cpixel_value(good.at(x, y))) << x << ", " << y;
}

// Bytes received ahead of a damaged rectangle are never read, and go with the connection: a large
// rectangle before the damaged one gives the receiving thread time to take the rest.
TEST_P(DrawApartTest, AFailureLetsGoOfWhatWasReceivedAhead) {
    DecoderSession s(400, 400);
    ASSERT_TRUE(s.ready());
    ZrleStream z;
    UpdateBuilder u;
    u.rect(0, 0, 8, 8, ENC_ZRLE, z.payload(zrle_tiles_from_picture(noise_picture(8, 8, 1))));
    u.rect(0, 0, 400, 400, ENC_ZRLE,
           z.payload(zrle_tiles_from_picture(noise_picture(400, 400, 2))));
    u.rect(0, 0, 16, 16, ENC_ZRLE, z.payload({3, 1, 2, 3, 4, 5, 6, 7, 8}));  // palette cut short
    Bytes bytes = u.bytes();
    bytes.resize(bytes.size() + 150000, 0);  // never read
    s.send(bytes);
    ASSERT_TRUE(s.wait_error());
    vnc_disconnect(s.client());  // joins the worker
    EXPECT_FALSE(s.client()->conn.read_ahead.holds_resources());
}

// A disconnect while rectangles wait to be drawn, at different points of a stream: the handle
// ends idle, the drawing and receiving threads joined and their memory given back (the receiving
// thread's ring may hold bytes nobody will read).
TEST_P(DrawApartTest, DisconnectWhileDrawingLeavesNothingBehind) {
    // Each connection starts a stream of its own, so the same bytes serve every one.
    UpdateScript script(640, 480, 90);
    Bytes all;
    for (int k = 0; k < 40; ++k) append(all, script.next(k % 5 == 0));
    for (int wait_ms : {0, 3, 20}) {
        DecoderSession s(640, 480);
        ASSERT_TRUE(s.ready());
        vnc_client *c = s.client();
        c->settings.disconnect_wait_ms = 100;  // the scripted server never closes by itself
        s.send(all);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        EXPECT_EQ(vnc_disconnect(c), 0);
        EXPECT_EQ(vnc_get_status(c), VNC_STATUS_DISCONNECTED);
        EXPECT_FALSE(c->life.worker_started);
        EXPECT_FALSE(c->drawing.holds_resources()) << "after " << wait_ms << " ms";
        EXPECT_FALSE(c->conn.read_ahead.holds_resources()) << "after " << wait_ms << " ms";
        EXPECT_FALSE(c->decoders.holds_resources());
    }
}

// A connection that streams ZRLE and then waits for the server gives its drawing thread and ring
// back after a while, and draws the next update on a thread started anew.
// Its receiving thread too, which starts with the drawing thread and ends by itself.
TEST(DrawApartIdle, AnIdleConnectionLetsItsDrawingAndReceivingThreadsGo) {
    DrawApartAs apart(1);
    DecoderSession s(320, 200);
    ASSERT_TRUE(s.ready());
    UpdateScript script(320, 200, 91);
    ASSERT_TRUE(s.apply(script.next(true))) << s.error();
    EXPECT_TRUE(s.client()->drawing.holds_resources());
    EXPECT_TRUE(s.client()->conn.read_ahead.holds_resources());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    auto holds = [&] {
        return s.client()->drawing.holds_resources() ||
               s.client()->conn.read_ahead.holds_resources();
    };
    while (holds() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(s.client()->drawing.holds_resources()) << "idle for 6 s";
    EXPECT_FALSE(s.client()->conn.read_ahead.holds_resources()) << "idle for 6 s";
    ASSERT_TRUE(s.apply(script.next(true))) << s.error();
    EXPECT_TRUE(s.framebuffer().px == script.screen().px);
    EXPECT_EQ(s.status(), VNC_STATUS_CONNECTED);
    EXPECT_TRUE(s.client()->conn.read_ahead.holds_resources());  // started again
}

// The default choice, on a process that may run on two processors or more.
class DrawApartChoice : public ::testing::Test {
   protected:
    void SetUp() override {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
            GTEST_SKIP() << "one processor: connections never draw apart";
        processors_ = CPU_COUNT(&set);
    }
    void TearDown() override { unsetenv("VNCDRIVE_DRAW_THREAD"); }

    int processors_ = 0;

   private:
    DrawApartAs choice_{-1};
};

// By default a connection draws apart (when it may run on two processors), unless the
// environment says VNCDRIVE_DRAW_THREAD=0.
TEST_F(DrawApartChoice, TheEnvironmentCanKeepConnectionsOnOneThread) {
    for (const char *value : std::initializer_list<const char *>{"0", nullptr, "1"}) {
        if (value != nullptr)
            setenv("VNCDRIVE_DRAW_THREAD", value, 1);
        else
            unsetenv("VNCDRIVE_DRAW_THREAD");
        DecoderSession s(64, 64);
        ASSERT_TRUE(s.ready());
        EXPECT_EQ(s.client()->drawing.in_use(), value == nullptr || value[0] != '0')
            << "VNCDRIVE_DRAW_THREAD=" << (value ? value : "(unset)");
    }
}

// Pieces sent while the caller holds the framebuffer, so that none is drawn until it lets go, with
// a small rectangle before them drawn first, which leaves the ring at its smallest size.
class HeldRingSession {
   public:
    HeldRingSession(int w, int h) : s_(w, h) {
        model_.screen = Picture(w, h);
        const Picture small = noise_picture(64, 64, 199);
        add(0, 0, small);
        s_.send(pending_);
        pending_.clear();
    }
    bool ready() {
        return s_.ready() &&
               wait_until([&] { return s_.client()->screen.rects_applied.load() == 1; });
    }
    void add(int x, int y, const Picture &pic) {
        append(pending_, UpdateBuilder()
                             .rect(static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                   static_cast<uint16_t>(pic.w), static_cast<uint16_t>(pic.h),
                                   ENC_ZRLE, z_.payload(zrle_tiles_from_picture(pic)))
                             .bytes());
        model_.draw(x, y, pic, true);
        ++rects_;
    }
    // Sends what was added while holding the framebuffer; gives whether the worker waited for
    // room within wait_ms, then lets go and waits for the end, everything drawn.
    bool send_held(int wait_ms) {
        uint32_t *px = nullptr;
        int stride = 0, w = 0, h = 0;
        EXPECT_EQ(vnc_lock_framebuffer(s_.client(), &px, &stride, &w, &h), 0);
        s_.send(pending_);
        const bool waited =
            wait_until([&] { return s_.client()->drawing.room_waits() > 0; }, wait_ms);
        vnc_unlock_framebuffer(s_.client());
        s_.peer().shutdown_write();
        EXPECT_TRUE(s_.wait_error());
        EXPECT_EQ(s_.client()->screen.rects_applied.load(), rects_);
        EXPECT_TRUE(s_.framebuffer().px == model_.screen.px);
        return waited;
    }
    uint64_t room_waits() { return s_.client()->drawing.room_waits(); }

   private:
    DecoderSession s_;
    Model model_;
    ZrleStream z_;
    Bytes pending_;
    uint64_t rects_ = 0;
};

// A ring made for small pieces is made anew, once empty, for a piece more than half its size, so
// that it holds two: the next piece is inflated while the first still waits to be drawn, with no
// wait for room. The caller holds the framebuffer, so the first cannot be drawn in between. Each
// piece asks for 771 KiB and fills 517 KiB: two do not fit in the 1 MiB the small one left.
TEST(DrawRing, AnEmptyRingGrowsToHoldTwoOfThePieceAskedFor) {
    DrawApartAs apart(1);
    constexpr int SIDE = 420, STEP = 40;
    HeldRingSession s(SIDE + STEP, SIDE + STEP);
    ASSERT_TRUE(s.ready());
    for (int k = 0; k < 2; ++k) s.add(STEP * k, STEP * k, noise_picture(SIDE, SIDE, 200 + k));
    // A ring too small for two makes the worker wait at the second piece, well within this.
    EXPECT_FALSE(s.send_held(500));
    EXPECT_EQ(s.room_waits(), 0u);
}

// A solid rectangle's few compressed bytes can only inflate to little, and that little is all the
// room it takes in the ring, not 4 bytes for each pixel of its area: here, after a piece that fills
// a third of the ring, a solid one whose area alone would ask for more than the whole ring, and
// more pieces after it, go in without a wait.
TEST(DrawRing, ASolidRectangleTakesLittleRoom) {
    DrawApartAs apart(1);
    HeldRingSession s(700, 500);
    ASSERT_TRUE(s.ready());
    s.add(0, 0, noise_picture(400, 300, 300));
    s.add(0, 50, Picture(640, 440, 0x00336699));
    s.add(100, 100, noise_picture(200, 100, 301));
    s.add(30, 20, Picture(600, 400, 0x00996633));
    EXPECT_FALSE(s.send_held(500));
    EXPECT_EQ(s.room_waits(), 0u);
}

// A worker waiting for room is woken once that room is there, not after every piece drawn before
// it: a piece larger than the ring waits for all four pieces before it to be drawn, with one wait
// (two at most, should the wait end early once by itself).
TEST(DrawRing, AWaitForRoomEndsOnceTheRoomIsThere) {
    DrawApartAs apart(1);
    HeldRingSession s(700, 500);
    ASSERT_TRUE(s.ready());
    for (int k = 0; k < 4; ++k) s.add(40 * k, 30 * k, noise_picture(300, 200, 310 + k));
    s.add(0, 0, noise_picture(600, 480, 320));
    EXPECT_TRUE(s.send_held(10000));
    EXPECT_LE(s.room_waits(), 2u);
    EXPECT_GE(s.room_waits(), 1u);
}

// The ring's placement, played against a model of the pieces in use: pieces of one size (as a
// stream of equal rectangles makes, where a gap exactly one piece wide is common) and of mixed
// sizes, drawn at random moments. No piece is ever placed over one still waiting to be drawn.
TEST(DrawRing, APieceNeverOverlapsOneWaitingToBeDrawn) {
    struct Case {
        const char *name;
        size_t ring;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {{"equal pieces", 1024, {256}},
                          {"equal pieces not dividing the ring", 1000, {192}},
                          {"mixed pieces", 4096, {64, 192, 640, 1024, 2048}}};
    for (const Case &c : cases) {
        std::mt19937 rng(7);
        std::deque<std::pair<size_t, size_t>> in_use;  // [start, end), oldest first
        size_t write = 0;
        for (int step = 0; step < 20000; ++step) {
            const size_t size = c.sizes[rng() % c.sizes.size()];
            if (rng() % 3 == 0 && !in_use.empty()) in_use.pop_front();  // the drawer moves on
            if (in_use.empty()) write = 0;
            size_t at;
            while ((at = ring_place(c.ring, in_use.empty() ? 0 : in_use.front().first, write,
                                    size)) == SIZE_MAX) {
                ASSERT_FALSE(in_use.empty()) << c.name << ": no room in an empty ring";
                in_use.pop_front();
                if (in_use.empty()) write = 0;
            }
            ASSERT_LE(at + size, c.ring) << c.name;
            for (const auto &[start, end] : in_use)
                ASSERT_TRUE(at + size <= start || at >= end)
                    << c.name << ", step " << step << ": [" << at << ", " << at + size << ") over ["
                    << start << ", " << end << ")";
            in_use.emplace_back(at, at + size);
            write = at + size;
        }
    }
}

// By default only as many connections draw apart as half the processors: the next one draws on
// its worker, and a place freed by a connection's end goes to the next connection.
TEST_F(DrawApartChoice, ConnectionsDrawApartUpToHalfTheProcessors) {
    const int budget = processors_ / 2;
    unsetenv("VNCDRIVE_DRAW_THREAD");
    std::vector<std::unique_ptr<DecoderSession>> sessions;
    for (int i = 0; i <= budget; ++i) {
        sessions.push_back(std::make_unique<DecoderSession>(64, 64));
        ASSERT_TRUE(sessions.back()->ready());
        EXPECT_EQ(sessions.back()->client()->drawing.in_use(), i < budget) << "connection " << i;
    }
    sessions.front().reset();
    sessions.push_back(std::make_unique<DecoderSession>(64, 64));
    ASSERT_TRUE(sessions.back()->ready());
    EXPECT_TRUE(sessions.back()->client()->drawing.in_use()) << "after one of them ended";
    sessions.clear();
}

// The processors counted are those the connecting thread may run on, which the connection's threads
// inherit: connected from a thread pinned to one processor, a connection draws on its worker; from
// one pinned to two, it draws apart.
TEST_F(DrawApartChoice, TheProcessorsCountedAreTheConnectingThreads) {
    unsetenv("VNCDRIVE_DRAW_THREAD");
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i)
        if (CPU_ISSET(i, &all)) cpus.push_back(i);
    for (size_t pinned : {size_t{1}, size_t{2}}) {
        bool ready = false, apart = false;
        std::thread connecting([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t k = 0; k < pinned; ++k) CPU_SET(cpus[k], &set);
            if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return;
            DecoderSession s(64, 64);
            ready = s.ready();
            apart = s.client()->drawing.in_use();
        });
        connecting.join();
        ASSERT_TRUE(ready) << "pinned to " << pinned << " processor(s)";
        EXPECT_EQ(apart, pinned == 2)
            << "connected from a thread pinned to " << pinned << " processor(s)";
    }
}

const DrawMode MODES[] = {{"drawing_thread", 1}, {"worker_draws", 0}};

INSTANTIATE_TEST_SUITE_P(DrawApart, DrawApartTest, ::testing::ValuesIn(MODES),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    DrawApart, DrawApartFailureTest,
    ::testing::Combine(::testing::ValuesIn(MODES),
                       ::testing::Values(FailureCase{"server_stays", false},
                                         FailureCase{"next_rectangle_cut_short", true})),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
