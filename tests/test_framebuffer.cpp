// The dirty rectangle (one clipped bounding box, handed out once) and locked access to the pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "client_probe.h"
#include "memory/page_block.h"
#include "test_util.h"

namespace {

using vt::Bytes;
namespace rfb = vt::rfb;

// Covers how changed areas gather into one pending box and how a caller reaches the pixels while a
// worker thread writes them. The table test marks areas directly on an unconnected screen; the
// later ones have a scripted peer send updates and wait for the client's next update request,
// which shows that the update before it has been applied. Reading the box clears it, so each test
// reads it at the point where its state matters. Two further tests check framebuffer memory
// itself: zeroed when allocated, and given back to the system when freed.
struct Area {
    int x, y, w, h;
};

// One row: areas marked in order, then the box expected from them. When pending is false, want is
// not looked at.
struct MarkCase {
    const char *name;
    std::vector<Area> marks;
    bool pending;
    Area want;
};

class MarkDirty : public ::testing::TestWithParam<MarkCase> {};

TEST_P(MarkDirty, GrowsOneClippedBoundingBox) {
    const MarkCase &mc = GetParam();
    vt::ClientPtr c = vt::make_client();
    {
        std::lock_guard<std::mutex> g(c->screen.lock);
        // With no server connected, the test itself supplies the size that the marks are clipped
        // against.
        c->screen.width = 1024;
        c->screen.height = 768;
        for (const Area &a : mc.marks) screen_mark_dirty(c->screen, a.x, a.y, a.w, a.h);
    }
    // No row expects a negative value, so -1 shows whether an output was written.
    int x = -1, y = -1, w = -1, h = -1;
    ASSERT_EQ(vnc_get_dirty_rect(c.get(), &x, &y, &w, &h), mc.pending ? 1 : 0);
    if (mc.pending) {
        EXPECT_EQ(x, mc.want.x);
        EXPECT_EQ(y, mc.want.y);
        EXPECT_EQ(w, mc.want.w);
        EXPECT_EQ(h, mc.want.h);
    } else {
        EXPECT_EQ(x, -1) << "outputs are left alone when nothing is pending";
    }
    EXPECT_EQ(vnc_get_dirty_rect(c.get(), &x, &y, &w, &h), 0) << "handed out once";
}

// In two_areas the right edge is 100 + 20 = 120 and the bottom edge 50 + 10 = 60, so a box from
// 10, 10 is 110 x 50. In clipped_right the area would end at 1030 and is cut at 1024, leaving a
// width of 4; in clipped_bottom 780 is cut to 768, leaving a height of 8. An area wholly outside,
// or with no width or height, must neither create a box nor stretch one.
INSTANTIATE_TEST_SUITE_P(
    Table, MarkDirty,
    ::testing::Values(
        MarkCase{"two_areas", {{10, 10, 5, 5}, {100, 50, 20, 10}}, true, {10, 10, 110, 50}},
        MarkCase{"reverse_order", {{100, 50, 20, 10}, {10, 10, 5, 5}}, true, {10, 10, 110, 50}},
        MarkCase{"corners", {{0, 0, 1, 1}, {1023, 767, 1, 1}}, true, {0, 0, 1024, 768}},
        MarkCase{"clipped_right", {{1020, 0, 10, 1}}, true, {1020, 0, 4, 1}},
        MarkCase{"clipped_bottom", {{0, 760, 10, 20}}, true, {0, 760, 10, 8}},
        MarkCase{"at_right_edge", {{1024, 0, 5, 5}}, false, {}},
        MarkCase{"beyond_right_edge", {{2000, 0, 5, 5}}, false, {}},
        MarkCase{"at_bottom_edge", {{0, 768, 5, 5}}, false, {}},
        MarkCase{"zero_width", {{3, 3, 0, 5}}, false, {}},
        MarkCase{"zero_height", {{3, 3, 5, 0}}, false, {}},
        MarkCase{"outside_does_not_grow",
                 {{5, 5, 1, 1}, {1024, 0, 5, 5}, {0, 900, 1, 1}},
                 true,
                 {5, 5, 1, 1}},
        MarkCase{
            "inside_does_not_grow", {{0, 0, 100, 100}, {10, 10, 5, 5}}, true, {0, 0, 100, 100}},
        MarkCase{"whole", {{0, 0, 1024, 768}}, true, {0, 0, 1024, 768}}),
    [](const auto &info) { return std::string(info.param.name); });

// Connects a peer with a width x height desktop; steps added to the peer before run.
struct Session {
    // Members are destroyed in reverse order, so the client goes while its peer still exists.
    vt::ScriptedPeer peer;
    vt::ClientPtr client = vt::make_client();
    // Scripts only the handshake. Steps a test adds before connect() are played after it.
    Session(uint16_t w, uint16_t h) {
        vt::Handshake hs;
        hs.width = w;
        hs.height = h;
        vt::script_handshake(peer, hs);
    }
    bool connect() { return vt::start_and_connect(peer, client.get()); }
};

bool dirty(vnc_client *c, Area *out) {
    return vnc_get_dirty_rect(c, &out->x, &out->y, &out->w, &out->h) == 1;
}

TEST(DirtyRect, UpdatesBeforeTheCallerAsksMakeOneBoxHandedOutOnce) {
    Session s(200, 100);
    // The first update request belongs to the connection's set-up; the second is sent once this
    // update is applied. Waiting for it keeps the two updates apart and makes the end of the
    // script mean that both boxes are marked.
    s.peer.send(rfb::raw_update(10, 10, 5, 5, 1)).wait_count(rfb::UPDATE_REQUEST, 2);
    s.peer.send(rfb::raw_update(100, 50, 20, 10, 2)).wait_count(rfb::UPDATE_REQUEST, 3);
    ASSERT_TRUE(s.connect());
    ASSERT_TRUE(s.peer.wait_script_done());
    Area a{};
    ASSERT_TRUE(dirty(s.client.get(), &a));
    EXPECT_EQ(a.x, 10);
    EXPECT_EQ(a.y, 10);
    EXPECT_EQ(a.w, 110);
    EXPECT_EQ(a.h, 50);
    EXPECT_FALSE(dirty(s.client.get(), &a));

    // What changes afterwards starts a new box.
    s.peer.send(rfb::raw_update(150, 90, 3, 2, 3)).wait_count(rfb::UPDATE_REQUEST, 4);
    ASSERT_TRUE(s.peer.wait_script_done());
    ASSERT_TRUE(dirty(s.client.get(), &a));
    EXPECT_EQ(a.x, 150);
    EXPECT_EQ(a.y, 90);
    EXPECT_EQ(a.w, 3);
    EXPECT_EQ(a.h, 2);
}

TEST(DirtyRect, FirstFullUpdateMarksTheWholeFramebuffer) {
    Session s(64, 48);
    s.peer.send(rfb::raw_update(0, 0, 64, 48, 0x00202020)).wait_count(rfb::UPDATE_REQUEST, 2);
    ASSERT_TRUE(s.connect());
    ASSERT_TRUE(s.peer.wait_script_done());
    Area a{};
    ASSERT_TRUE(dirty(s.client.get(), &a));
    EXPECT_EQ(a.x, 0);
    EXPECT_EQ(a.y, 0);
    EXPECT_EQ(a.w, 64);
    EXPECT_EQ(a.h, 48);
}

TEST(DirtyRect, EmptyRectangleAtTheEdgeIsAcceptedAndMarksNothing) {
    Session s(64, 48);
    // The rectangle starts at x = 64, equal to the width, and has no width itself, so it still
    // ends within the desktop. With no pixels to carry, nothing follows its header.
    s.peer.send(rfb::cat({rfb::update_header(1), rfb::rect(64, 0, 0, 5, 0)}));
    s.peer.wait_count(rfb::UPDATE_REQUEST, 2);
    ASSERT_TRUE(s.connect());
    ASSERT_TRUE(s.peer.wait_script_done());
    EXPECT_EQ(s.peer.failure(), "");
    EXPECT_EQ(vnc_get_status(s.client.get()), VNC_STATUS_CONNECTED);
    Area a{};
    EXPECT_FALSE(dirty(s.client.get(), &a));
}

TEST(DirtyRect, NullOutputLeavesThePendingRectPending) {
    Session s(64, 48);
    s.peer.send(rfb::raw_update(1, 2, 3, 4, 9)).wait_count(rfb::UPDATE_REQUEST, 2);
    ASSERT_TRUE(s.connect());
    ASSERT_TRUE(s.peer.wait_script_done());
    int v = 0;
    // The result is 0, the same as for nothing pending, so only the complete call further down can
    // show that the box was not used up.
    EXPECT_EQ(vnc_get_dirty_rect(s.client.get(), nullptr, &v, &v, &v), 0);
    EXPECT_EQ(vnc_get_dirty_rect(s.client.get(), &v, nullptr, &v, &v), 0);
    EXPECT_EQ(vnc_get_dirty_rect(s.client.get(), &v, &v, nullptr, &v), 0);
    EXPECT_EQ(vnc_get_dirty_rect(s.client.get(), &v, &v, &v, nullptr), 0);
    Area a{};
    ASSERT_TRUE(dirty(s.client.get(), &a));
    EXPECT_EQ(a.w, 3);
    EXPECT_EQ(a.h, 4);
}

// A framebuffer starts black whatever the memory held before: a large block freed just before is
// the memory an allocator would hand out next.
TEST(FramebufferAllocate, StartsZeroOnMemoryThatHeldOtherData) {
    for (const size_t pixels : {size_t{320} * 200, size_t{1024} * 600, size_t{1920} * 1080}) {
        for (int round = 0; round < 3; ++round) {
            // The freed block is 4 MiB larger than the framebuffer's pixels, so the request that
            // follows could be met from it.
            const size_t dirty_size = pixels * 4 + (4u << 20);
            void *dirty = std::malloc(dirty_size);
            ASSERT_NE(dirty, nullptr);
            std::memset(dirty, 0x5A, dirty_size);
            std::free(dirty);
            size_t mapped = 0;
            // The size written to mapped has to be passed back to framebuffer_free; it may be
            // larger than the pixels need.
            uint32_t *fb = framebuffer_allocate(pixels, &mapped);
            ASSERT_NE(fb, nullptr);
            EXPECT_GE(mapped, pixels * 4);
            // Counted before the free, as the memory may not be read after it; the check itself
            // can wait.
            const auto nonzero = std::count_if(fb, fb + pixels, [](uint32_t v) { return v != 0; });
            framebuffer_free(fb, mapped);
            EXPECT_EQ(nonzero, 0) << pixels << " pixels, round " << round;
        }
    }
}

// A freed framebuffer leaves the process: many clients come and go (or resize) in one process,
// and each one's pixels must not stay resident after it. Once a large block has been freed, an
// allocator keeps blocks up to that size in its heap, where freed memory mostly stays. (The
// resident count is kept loosely per thread, hence half as the bar: kept memory gives nearly 0.)
TEST(FramebufferAllocate, FreeGivesTheMemoryBack) {
#if VNC_BLOCKS_FROM_ALLOCATOR
    GTEST_SKIP() << "under AddressSanitizer framebuffers come from its allocator";
#endif
    ASSERT_TRUE(vt::free_a_large_block());
    for (const size_t pixels : {size_t{640} * 480, size_t{1280} * 800, size_t{1920} * 1080}) {
        // The framebuffer's size in KiB: 640 x 480 pixels of 4 bytes make 1200, so at least 600
        // must be given back.
        const long kib = static_cast<long>(pixels * 4 / 1024);
        size_t mapped = 0;
        uint32_t *fb = framebuffer_allocate(pixels, &mapped);
        ASSERT_NE(fb, nullptr);
        // Pages count as resident only once they are touched. Without this write there would be
        // little to give back and the measurement would say nothing.
        std::fill(fb, fb + pixels, 0xFFFFFFFFu);
        const long before = vt::resident_kib();
        framebuffer_free(fb, mapped);
        const long after = vt::resident_kib();
        ASSERT_GT(before, 0);
        EXPECT_GE(before - after, kib / 2)
            << pixels << " pixels: " << before << " KiB, then " << after << " KiB";
    }
}

TEST(LockFramebuffer, NullOutputsFailWithoutTakingTheLock) {
    Session s(8, 8);
    ASSERT_TRUE(s.connect());
    uint32_t *px;
    int v;
    vnc_client *c = s.client.get();
    EXPECT_EQ(vnc_lock_framebuffer(c, nullptr, &v, &v, &v), -1);
    EXPECT_EQ(vnc_lock_framebuffer(c, &px, nullptr, &v, &v), -1);
    EXPECT_EQ(vnc_lock_framebuffer(c, &px, &v, nullptr, &v), -1);
    EXPECT_EQ(vnc_lock_framebuffer(c, &px, &v, &v, nullptr), -1);
    EXPECT_EQ(vnc_get_dimensions(c, nullptr, &v), -1);
    EXPECT_EQ(vnc_get_dimensions(c, &v, nullptr), -1);
    // A failed call that had kept the lock would show here. No update is scripted, so the worker
    // has no rectangle to hold it for.
    ASSERT_TRUE(c->screen.lock.try_lock());
    c->screen.lock.unlock();
}

// While the caller holds the lock the worker waits before the next rectangle; it applies it
// and asks for more once the lock is released.
TEST(LockFramebuffer, HoldingTheLockHoldsTheWorker) {
    Session s(16, 16);
    // Signals in both directions: the test sets it once it holds the lock, which lets the peer
    // send, and the peer clears it once the update has been sent.
    std::atomic<bool> sent{false};
    s.peer.wait([&](const vt::PeerView &) { return sent.load(); }, "the caller's lock");
    s.peer.send(rfb::raw_update(3, 3, 1, 1, 0x00C0FFEE)).call([&] { sent = false; });
    s.peer.wait_count(rfb::UPDATE_REQUEST, 2);
    ASSERT_TRUE(s.connect());
    uint32_t *px = nullptr;
    int stride, w, h;
    ASSERT_EQ(vnc_lock_framebuffer(s.client.get(), &px, &stride, &w, &h), 0);
    sent = true;
    ASSERT_TRUE(vt::wait_until([&] { return !sent.load(); }));
    // The update is on its way by now; the pause gives a worker that ignored the lock time to
    // write the pixel or ask for more, which the next two checks would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Indexed by the width in pixels, 3 * 16 + 3 = 51, and not by the stride, which counts bytes.
    EXPECT_EQ(px[3 * w + 3], 0u);
    EXPECT_EQ(s.peer.count(rfb::UPDATE_REQUEST), 1u);
    vnc_unlock_framebuffer(s.client.get());
    // The script ends with the second update request, so the pixel is in place when it is read
    // below.
    ASSERT_TRUE(s.peer.wait_script_done());
    EXPECT_EQ(vt::pixel_at(s.client.get(), 3, 3), 0x00C0FFEEu);
}

}  // namespace
