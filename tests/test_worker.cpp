// The receive worker at the byte level: the request flow, message skipping, Raw pixels, server
// clipboard limits, every ending with its text, and disconnecting in each state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_probe.h"

namespace {

using vt::Bytes;
namespace rfb = vt::rfb;

// A peer that closes or resets gives LOST even in the middle of a rectangle. DECODE belongs to a
// rectangle that fails while the connection is still open, because its place is refused or its
// pixels stop coming. Both are compared whole, so they must match the client's wording exactly.
constexpr const char *LOST = "Connection lost during framebuffer update";
constexpr const char *DECODE = "Failed to decode rect";

// Builds the rectangle alone, so an update header with the right count must go before it. Pixel i,
// counted row after row, has the value base + i: in a rectangle 4 wide with base 0x00100000,
// column 3 of row 1 is pixel 7 and holds 0x00100007.
Bytes raw_pixels(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint32_t base) {
    // The size_t operand keeps the product out of int, which two large 16-bit sides would
    // overflow.
    std::vector<uint32_t> px(size_t{w} * h);
    for (size_t i = 0; i < px.size(); ++i) px[i] = base + static_cast<uint32_t>(i);
    return rfb::raw_rect(x, y, w, h, px);
}

// The cast drops fractions, so 499.9 ms counts as 499.
long long ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

// Connects c to peer, lets the peer's script run to its end and disconnects.
void run_script_then_disconnect(vt::ScriptedPeer &peer, vnc_client *c) {
    // A failed ASSERT returns from this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(vt::start_and_connect(peer, c));
    ASSERT_TRUE(peer.wait_script_done());
    ASSERT_EQ(peer.failure(), "");
    vnc_disconnect(c);
    // Once the peer has seen the close, no further message can arrive, so callers may check exact
    // request counts and leftover bytes.
    ASSERT_TRUE(peer.wait_client_closed());
}

// --- Requests -----------------------------------------------------------------------------------

TEST(UpdateRequests, FirstFullThenOneIncrementalAfterEachUpdate) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    // One Raw update, one with no rectangles, one with two rectangles.
    peer.wait_count(rfb::UPDATE_REQUEST, 1).send(rfb::raw_update(0, 0, 1, 1, 1));
    // An update without rectangles changes nothing on screen but must still be answered, or the
    // wait for the third request would fail.
    peer.wait_count(rfb::UPDATE_REQUEST, 2).send(rfb::update_header(0));
    peer.wait_count(rfb::UPDATE_REQUEST, 3)
        .send(rfb::cat(
            {rfb::update_header(2), raw_pixels(1, 1, 2, 2, 5), raw_pixels(3, 3, 1, 1, 9)}));
    // The answer to the last update is awaited too; without this the client could be disconnected
    // before it had sent it.
    peer.wait_count(rfb::UPDATE_REQUEST, 4);
    vt::ClientPtr c = vt::make_client();
    ASSERT_NO_FATAL_FAILURE(run_script_then_disconnect(peer, c.get()));

    auto reqs = peer.messages_of(rfb::UPDATE_REQUEST);
    ASSERT_EQ(reqs.size(), 4u) << "exactly one request per update, plus the first";
    for (size_t i = 0; i < reqs.size(); ++i) {
        rfb::UpdateRequest r = rfb::update_request(reqs[i].bytes);
        // Only the first request asks for the full contents; the later ones ask for changes.
        EXPECT_EQ(r.incremental, i == 0 ? 0 : 1) << i;
        EXPECT_EQ(r.x, 0);
        EXPECT_EQ(r.y, 0);
        // Each request covers the whole 64 x 48 desktop of the default handshake, not just the
        // area the last update touched.
        EXPECT_EQ(r.w, 64);
        EXPECT_EQ(r.h, 48);
    }
    // Together these two checks show that the client's bytes split into whole messages with
    // nothing left over.
    EXPECT_FALSE(peer.parse_error());
    EXPECT_EQ(peer.pending_bytes(), 0u);
}

// Forty updates in one burst, more than the client holds back: it answers each of them, however
// many it finds already received.
TEST(UpdateRequests, OneRequestForEachOfABurstOfUpdates) {
    constexpr uint16_t UPDATES = 40;
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    Bytes burst;
    for (uint16_t i = 0; i < UPDATES; ++i) {
        // Update i draws the single pixel (i, 0), so the updates do not cover one another.
        const Bytes update = rfb::raw_update(i, 0, 1, 1, 0x00010101u * i);
        burst.insert(burst.end(), update.begin(), update.end());
    }
    peer.wait_count(rfb::UPDATE_REQUEST, 1).send(burst);
    // One request opens the connection and 40 answer the burst, 41 in all. Merging the answers to
    // several updates would leave this wait unfulfilled.
    peer.wait_count(rfb::UPDATE_REQUEST, 1 + UPDATES);
    vt::ClientPtr c = vt::make_client();
    ASSERT_NO_FATAL_FAILURE(run_script_then_disconnect(peer, c.get()));
    auto reqs = peer.messages_of(rfb::UPDATE_REQUEST);
    ASSERT_EQ(reqs.size(), 1u + UPDATES);
    for (size_t i = 1; i < reqs.size(); ++i)
        EXPECT_EQ(rfb::update_request(reqs[i].bytes).incremental, 1) << i;
    // Pixel (39, 0) belongs to the last update and holds 0x010101 * 39 = 0x272727, so the worker
    // went through the burst to its end.
    EXPECT_EQ(vt::pixel_at(c.get(), UPDATES - 1, 0), 0x00010101u * (UPDATES - 1));
}

TEST(UpdateRequests, RequestAfterDesktopSizeCarriesTheNewSize) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    // Encoding -223 is the DesktopSize pseudo-encoding: its width and height are the new size, and
    // no pixel data follow. The Raw pixel after it lies in the last corner of the new 32 x 20
    // desktop, so the rest of the same update must be decoded against that size.
    peer.send(rfb::cat({rfb::update_header(2), rfb::rect(0, 0, 32, 20, -223),
                        raw_pixels(31, 19, 1, 1, 0x00445566)}));
    peer.wait_count(rfb::UPDATE_REQUEST, 2);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_TRUE(peer.wait_script_done());
    ASSERT_EQ(peer.failure(), "");
    // Index 1 is the answer to the resizing update; the request at index 0 was made before it. The
    // answer stays incremental although the size changed.
    rfb::UpdateRequest r = rfb::update_request(peer.messages_of(rfb::UPDATE_REQUEST).at(1).bytes);
    EXPECT_EQ(r.incremental, 1);
    EXPECT_EQ(r.w, 32);
    EXPECT_EQ(r.h, 20);
    EXPECT_EQ(vt::pixel_at(c.get(), 31, 19), 0x00445566u);
}

// --- Messages the client skips ------------------------------------------------------------------

TEST(ServerMessages, BellAndUnknownTypesAreOneByteAndColourMapsAreSkipped) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    // A wrong skip length anywhere here would shift the stream, and the Raw update at the end
    // would not be recognised. The bytes 4, 0x07 and 0xFF are three unknown messages of one byte
    // each, and the colour map without entries ends right after its header.
    peer.send(rfb::cat({rfb::bell(), Bytes{4, 0x07, 0xFF}, rfb::set_colour_map_entries(0, 0),
                        rfb::set_colour_map_entries(7, 3), rfb::bell(),
                        rfb::raw_update(2, 3, 1, 1, 0x00010203)}));
    peer.wait_count(rfb::UPDATE_REQUEST, 2);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_TRUE(peer.wait_script_done());
    ASSERT_EQ(peer.failure(), "");
    EXPECT_EQ(vt::pixel_at(c.get(), 2, 3), 0x00010203u);
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
}

// --- Raw
// ------------------------------------------------------------------------------------------

TEST(RawRect, PixelsLandExactlyAsSent) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    std::vector<uint32_t> px;
    // The 15 values all differ, so swapped rows or columns would show, and the set top byte shows
    // that all 32 bits are kept.
    for (uint32_t i = 0; i < 15; ++i) px.push_back(0xAB000000u | (i * 0x010203u));
    peer.send(rfb::cat({rfb::update_header(1), rfb::raw_rect(2, 1, 5, 3, px)}));
    peer.wait_count(rfb::UPDATE_REQUEST, 2);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_TRUE(peer.wait_script_done());
    uint32_t *fb = nullptr;
    int stride, w, h;
    ASSERT_EQ(vnc_lock_framebuffer(c.get(), &fb, &stride, &w, &h), 0);
    // The pixels are copied and the lock released before comparing, since a failed ASSERT leaves
    // the test at once and would leave the framebuffer locked.
    std::vector<uint32_t> copy(fb, fb + w * h);
    vnc_unlock_framebuffer(c.get());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            bool inside = x >= 2 && x < 7 && y >= 1 && y < 4;
            // Coordinates are taken relative to the rectangle's corner (2, 1): pixel (3, 2) is
            // px[1 * 5 + 1] = px[6], which is 0xAB060C12. Everything outside must still be 0.
            uint32_t want = inside ? px[static_cast<size_t>((y - 1) * 5 + (x - 2))] : 0;
            ASSERT_EQ(copy[static_cast<size_t>(y * w + x)], want) << x << "," << y;
        }
    }
}

// A failed rectangle keeps the rows it already wrote but marks nothing.
TEST(RawRect, RowsOfAFailedRectStayUnmarked) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    Bytes partial = raw_pixels(0, 0, 4, 4, 0x00100000);
    // Four bytes a pixel, four pixels a row, two rows: 32 of the 64 pixel bytes are cut off, while
    // the header still promises all four rows.
    partial.resize(partial.size() - 4 * 4 * 2);  // two rows of four missing
    peer.wait_count(rfb::UPDATE_REQUEST, 1)
        .send(rfb::cat({rfb::update_header(1), partial}))
        .close();
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    // The error status is awaited first, so the worker has given up on the rectangle before its
    // pixels are looked at.
    ASSERT_TRUE(vt::wait_status(c.get(), VNC_STATUS_ERROR));
    // Column 3 of row 1 is the last pixel that arrived, number 7. The first pixel of the next row
    // never came and keeps its 0.
    EXPECT_EQ(vt::pixel_at(c.get(), 3, 1), 0x00100007u);
    EXPECT_EQ(vt::pixel_at(c.get(), 0, 2), 0u);
    int x, y, w, h;
    EXPECT_EQ(vnc_get_dirty_rect(c.get(), &x, &y, &w, &h), 0);
}

// --- Server clipboard
// -----------------------------------------------------------------------------

TEST(ServerCutText, StoredAsReceived) {
    // The explicit length is needed because the text holds a zero byte; without it the string
    // would end after "ab". The last byte, 0xE9, is outside ASCII and must come through
    // unconverted.
    const std::string with_nul("ab\0cd\xe9", 6);
    // One byte below 1048576, the shortest length that ServerCutTextTooLong expects to be refused.
    const std::string big(1048575, 'k');
    for (const std::string &text : {std::string(), with_nul, big}) {
        SCOPED_TRACE(text.size());
        vt::ScriptedPeer peer;
        vt::script_handshake(peer, {});
        // Clipboard text gets no answer from the client, but the empty update behind it does. The
        // second request therefore shows that the text has been dealt with.
        peer.send(rfb::server_cut_text(text)).send(rfb::update_header(0));
        peer.wait_count(rfb::UPDATE_REQUEST, 2);
        vt::ClientPtr c = vt::make_client();
        ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
        ASSERT_TRUE(peer.wait_script_done());
        EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
        EXPECT_EQ(c->screen.clipboard_len, static_cast<int>(text.size()));
        // An empty text must also leave a buffer, not a null pointer.
        EXPECT_NE(c->screen.clipboard, nullptr);
        EXPECT_TRUE(vt::clipboard_of(c.get()) == text);
        // The stored buffer has a terminator after the text, one byte beyond clipboard_len, so it
        // needs length + 1 bytes.
        EXPECT_EQ(c->screen.clipboard[text.size()], '\0');
    }
}

struct TooLongCase {
    uint32_t length;  // declared
    size_t consumed;  // bytes the client reads before it gives up
};

class ServerCutTextTooLong : public ::testing::TestWithParam<TooLongCase> {};

// The client reads exactly min(length, 8 MiB) bytes and then ends: it is still open while the
// last of them is missing, and closes once it has arrived.
TEST_P(ServerCutTextTooLong, DiscardsThenEnds) {
    const TooLongCase tc = GetParam();
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    std::atomic<bool> open_before_last{false};
    // A short text is stored first, so that the test can show that the refused one leaves it in
    // place.
    peer.send(rfb::server_cut_text("kept")).send(rfb::update_header(0));
    peer.wait_count(rfb::UPDATE_REQUEST, 2);
    peer.send(rfb::cat({rfb::server_cut_text_header(tc.length), Bytes(tc.consumed - 1, 'x')}));
    // Gives a client that stops reading too early the time to close, so that the next step can
    // notice it.
    peer.sleep_ms(300);
    peer.call([&] { open_before_last = !peer.client_closed(); });
    // After the last byte the peer keeps its side open, so the close seen below is the client's
    // own doing.
    peer.send(Bytes{'x'}, true).stall(8000);
    vt::ClientPtr c = vt::make_client();
    vt::mark_texts(c.get());
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_TRUE(vt::wait_status(c.get(), VNC_STATUS_ERROR, 15000));
    EXPECT_TRUE(peer.wait_client_closed());
    EXPECT_TRUE(open_before_last) << "the client ended before the last discarded byte arrived";
    EXPECT_EQ(vt::client_error(c.get()), "ServerCutText too large");
    EXPECT_EQ(vt::global_error(), "ServerCutText too large");
    EXPECT_EQ(vt::clipboard_of(c.get()), "kept");
    // One request from connecting and one for the empty update; the refused text brings no other.
    EXPECT_EQ(peer.count(rfb::UPDATE_REQUEST), 2u);
    EXPECT_EQ(peer.failure(), "");
}

// The first length is below 8 MiB, so the whole body of 1048576 bytes is read. The second is above
// it, so the client stops after 8388608 of the declared 20000000 bytes.
INSTANTIATE_TEST_SUITE_P(Lengths, ServerCutTextTooLong,
                         ::testing::Values(TooLongCase{1048576, 1048576},
                                           TooLongCase{20000000, 8388608}));

// --- Endings ------------------------------------------------------------------------------------

struct EndingCase {
    const char *name;
    Bytes bytes;  // sent after the handshake
    // time_out: the peer stalls as for stall, and the client's read waiting for more times out.
    enum { close, reset, stall, time_out } then;
    const char *text;
};

// The read time-out of the time_out cases, lowered from the default 5 s.
constexpr int ENDING_READ_TIMEOUT_MS = 500;

std::vector<EndingCase> ending_cases() {
    // Announces 64 pixel bytes but holds none. The cases add 20, which is one full row of 16 and
    // one pixel of the next, so the read stops inside a row.
    const Bytes raw_head = rfb::cat({rfb::update_header(1), rfb::rect(0, 0, 4, 4, 0)});
    // Announces two rectangles and carries one, which leaves the worker waiting for the second
    // header.
    const Bytes one_rect = rfb::cat({rfb::update_header(2), raw_pixels(0, 0, 1, 1, 1)});
    auto with = [](Bytes b, size_t extra) {
        b.insert(b.end(), extra, 0x11);
        return b;
    };
    // Sends every pixel that the header promises, so the rectangle can only fail because of its
    // place.
    auto drawn = [](uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
        return rfb::cat({rfb::update_header(1), raw_pixels(x, y, w, h, 0)});
    };
    // The desktop is 64 x 48, so 60 + 8 = 68 and 47 + 2 = 49 lie outside. The sums 65535 + 2 and 1
    // + 65535 would wrap to 1 and 0 in 16 bits and seem to fit, so the bounds check needs wider
    // arithmetic. The cut colour map declares 3 entries of 6 bytes and gets 13 of the 18.
    return {
        {"closed_while_idle", {}, EndingCase::close, LOST},
        {"reset_while_idle", {}, EndingCase::reset, LOST},
        {"update_header_cut", {0, 0}, EndingCase::close, LOST},
        {"rect_header_cut", with(rfb::update_header(1), 5), EndingCase::close, LOST},
        {"closed_mid_raw", with(raw_head, 20), EndingCase::close, LOST},
        {"reset_mid_raw", with(raw_head, 20), EndingCase::reset, LOST},
        {"stall_mid_raw", with(raw_head, 20), EndingCase::time_out, DECODE},
        {"stall_between_rect_headers", one_rect, EndingCase::time_out, LOST},
        {"encoding_minus_239", rfb::cat({rfb::update_header(1), rfb::rect(0, 0, 1, 1, -239)}),
         EndingCase::stall, "Unsupported encoding -239 from server"},
        {"encoding_9", rfb::cat({rfb::update_header(1), rfb::rect(0, 0, 1, 1, 9)}),
         EndingCase::stall, "Unsupported encoding 9 from server"},
        {"rect_past_right_edge", drawn(60, 0, 8, 1), EndingCase::stall, DECODE},
        {"rect_past_bottom_edge", drawn(0, 47, 1, 2), EndingCase::stall, DECODE},
        {"rect_x_near_16_bits", drawn(65535, 0, 2, 1), EndingCase::stall, DECODE},
        {"rect_wide_as_16_bits", rfb::cat({rfb::update_header(1), rfb::rect(1, 0, 65535, 1, 0)}),
         EndingCase::stall, DECODE},
        {"copyrect_outside",
         rfb::cat({rfb::update_header(1), rfb::rect(60, 40, 8, 8, 1), Bytes(4)}), EndingCase::stall,
         DECODE},
        {"cut_text_header_cut", {3, 0, 0}, EndingCase::close, LOST},
        {"cut_text_body_cut", with(rfb::server_cut_text_header(10), 3), EndingCase::close, LOST},
        {"colour_map_header_cut", {1, 0, 0}, EndingCase::close, LOST},
        {"colour_map_entries_cut", with(Bytes{1, 0, 0, 0, 0, 3}, 13), EndingCase::close, LOST},
    };
}

class WorkerEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(WorkerEnding, RecordsItsTextAndClosesTheConnection) {
    const EndingCase &ec = GetParam();
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    // Waiting for the first request puts the ending after the connection is set up, so it is not a
    // failure to connect.
    peer.wait_count(rfb::UPDATE_REQUEST, 1);
    if (!ec.bytes.empty()) peer.send(ec.bytes);
    if (ec.then == EndingCase::close) peer.close();
    if (ec.then == EndingCase::reset) peer.reset();
    const bool stalls = ec.then == EndingCase::stall || ec.then == EndingCase::time_out;
    // The stall outlasts the 12 s wait for the error status, so the peer cannot end the connection
    // first.
    if (stalls) peer.stall(15000);
    vt::ClientPtr c = vt::make_client();
    if (ec.then == EndingCase::time_out) c->settings.read_timeout_ms = ENDING_READ_TIMEOUT_MS;
    vt::mark_texts(c.get());
    // Taken before connecting, so the measured time includes the handshake and can only be longer
    // than the read's own wait. The lower bound below therefore cannot fail through a late start.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_TRUE(vt::wait_status(c.get(), VNC_STATUS_ERROR, 12000));
    if (ec.then == EndingCase::time_out) {
        EXPECT_GE(ms_since(t0), ENDING_READ_TIMEOUT_MS) << "the read gave up before its time-out";
    }
    // The status is set first, then the socket is closed.
    EXPECT_TRUE(vt::wait_until([&] { return c->conn.sock.load() == -1; }));
    EXPECT_EQ(vt::client_error(c.get()), ec.text);
    EXPECT_EQ(vt::global_error(), ec.text);
    EXPECT_EQ(c->conn.running.load(), 0);
    // Only a stalling peer still has its end open, so only there can the client's close and the
    // bytes it sent be checked.
    if (stalls) {
        EXPECT_TRUE(peer.wait_client_closed());
        EXPECT_EQ(peer.count(rfb::UPDATE_REQUEST), 1u) << "no request after an ending";
        EXPECT_EQ(peer.pending_bytes(), 0u);
    }
    // The lock is free again and the handle stays usable.
    EXPECT_TRUE(c->screen.lock.try_lock());
    c->screen.lock.unlock();
    EXPECT_EQ(vnc_send_key(c.get(), 0x61, 1), -1);
    // Disconnecting after an ending succeeds and replaces the error status, but the recorded text
    // must outlive it.
    EXPECT_EQ(vnc_disconnect(c.get()), 0);
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_DISCONNECTED);
    EXPECT_EQ(vt::client_error(c.get()), ec.text);
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerEnding, ::testing::ValuesIn(ending_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// After an ending the descriptor number is free; nothing the handle does later may touch it.
TEST(WorkerEnding, ClosedDescriptorIsNeverUsedAgain) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    peer.close();
    vt::ClientPtr c = vt::make_client();
    peer.start();
    ASSERT_EQ(vt::connect_client(c.get(), peer), 0);
    const int old_fd = c->conn.sock.load();
    ASSERT_TRUE(vt::wait_status(c.get(), VNC_STATUS_ERROR));
    ASSERT_TRUE(vt::wait_until([&] { return c->conn.sock.load() == -1; }));
    // The worker closes right after it gives up the number.
    ASSERT_TRUE(vt::wait_until([&] { return fcntl(old_fd, F_GETFD) == -1; }));
    // Take descriptor numbers until the old one is ours.
    std::vector<int> fds;
    bool reused = false;
    // pipe() hands out the lowest free numbers, so the old one comes back soon; 64 pipes, or 128
    // descriptors, are the bound.
    for (int i = 0; i < 64 && !reused; ++i) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fds.push_back(p[0]);
        fds.push_back(p[1]);
        reused = p[0] == old_fd || p[1] == old_fd;
    }
    ASSERT_TRUE(reused);
    // The old number is now one of the pipe ends, so these calls must fail by the handle's own
    // state and write nothing.
    EXPECT_EQ(vnc_send_key(c.get(), 0x61, 1), -1);
    EXPECT_EQ(vnc_send_pointer(c.get(), 1, 1, 1), -1);
    EXPECT_EQ(vnc_send_client_cut_text(c.get(), "x", 1), -1);
    // Disconnecting and freeing the handle are the two later chances to close the number a second
    // time, which would hit the pipe.
    vnc_disconnect(c.get());
    c.reset();
    for (int fd : fds) EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed";
    // The descriptors were stored in pairs, so the even positions are the read ends.
    for (size_t i = 0; i < fds.size(); i += 2) {
        // The write ends are still open, so reading an empty pipe would block forever without this
        // flag.
        fcntl(fds[i], F_SETFL, O_NONBLOCK);
        char b;
        EXPECT_NE(read(fds[i], &b, 1), 1) << "bytes written into a reused descriptor";
    }
    for (int fd : fds) close(fd);
}

// --- Disconnect in each state
// ---------------------------------------------------------------------

struct DisconnectCase {
    const char *name;
    Bytes bytes;  // sent once the picture and clipboard are in place; then the peer stalls
    // Several texts can be right, since where the worker stands when the disconnect reaches it
    // depends on timing.
    std::set<std::string> texts;
};

class DisconnectWhile : public ::testing::TestWithParam<DisconnectCase> {};

TEST_P(DisconnectWhile, EndsDisconnectedAndKeepsWhatWasReceived) {
    const DisconnectCase &dc = GetParam();
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    std::atomic<bool> stalled{false};
    peer.send(rfb::cat({rfb::server_cut_text("clip"), rfb::raw_update(4, 5, 2, 2, 0x00778899)}));
    // The second request shows that the clipboard text and the picture were both taken in before
    // the partial message starts.
    peer.wait_count(rfb::UPDATE_REQUEST, 2);
    if (!dc.bytes.empty()) peer.send(dc.bytes);
    // The flag says that the bytes were sent, not that the client has read them, which is why a
    // pause follows the wait for it.
    peer.call([&] { stalled = true; }).stall(15000);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_TRUE(vt::wait_until([&] { return stalled.load(); }));
    // Give the worker a moment to take in the partial message.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_disconnect(c.get()), 0);
    // The peer stalls for 15 s and a read times out after 5 s by default, so a disconnect that
    // waited for either would exceed this bound.
    EXPECT_LT(ms_since(t0), 2000);
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_DISCONNECTED);
    EXPECT_EQ(c->conn.sock.load(), -1);
    EXPECT_EQ(c->life.worker_started, 0);
    EXPECT_FALSE(c->decoders.holds_resources());
    EXPECT_FALSE(c->drawing.holds_resources());
    EXPECT_TRUE(dc.texts.count(vt::client_error(c.get())))
        << "text: '" << vt::client_error(c.get()) << "'";
    EXPECT_TRUE(peer.wait_client_closed());

    int w = 0, h = 0, x, y;
    EXPECT_EQ(vnc_get_dimensions(c.get(), &w, &h), 0);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    // The last pixel of the 2 x 2 area; raw_update gives all its pixels one value, unlike
    // raw_pixels.
    EXPECT_EQ(vt::pixel_at(c.get(), 5, 6), 0x00778899u);
    // The area was never collected while connected, so it must still be handed out now. Its exact
    // size also shows that the partial messages added nothing to it.
    ASSERT_EQ(vnc_get_dirty_rect(c.get(), &x, &y, &w, &h), 1);
    EXPECT_EQ(x, 4);
    EXPECT_EQ(y, 5);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    char buf[16];
    // The result is the text's length without its terminator.
    EXPECT_EQ(vnc_get_clipboard_text(c.get(), buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "clip");
}

// No case disturbs the earlier picture. The cut Raw rectangle gets 3 of its 8 rows, 96 bytes,
// which touch rows 0 to 2 only, and it is never marked. The rectangle in between_rect_headers
// repeats the value already at (4, 5), inside the area marked before.
INSTANTIATE_TEST_SUITE_P(
    States, DisconnectWhile,
    ::testing::Values(
        DisconnectCase{"idle", {}, {"", LOST}},
        DisconnectCase{
            "mid_raw_rect",
            rfb::cat({rfb::update_header(1), rfb::rect(0, 0, 8, 8, 0), Bytes(8 * 4 * 3, 0)}),
            {LOST, DECODE}},
        DisconnectCase{"between_rect_headers",
                       rfb::cat({rfb::update_header(3), rfb::raw_rect(4, 5, 1, 1, {0x00778899})}),
                       {"", LOST}},
        DisconnectCase{
            "mid_cut_text", rfb::cat({rfb::server_cut_text_header(100), Bytes(10, 'z')}), {LOST}},
        DisconnectCase{"mid_colour_map", rfb::cat({Bytes{1, 0, 0, 0, 0, 3}, Bytes(8, 0)}), {LOST}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DisconnectWhile, AfterAnEnding) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    // The close comes only after the second request, so the update is complete and its pixel must
    // survive both the ending and the disconnect.
    peer.send(rfb::raw_update(0, 0, 1, 1, 0x00ABCDEF)).wait_count(rfb::UPDATE_REQUEST, 2).close();
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_TRUE(vt::wait_status(c.get(), VNC_STATUS_ERROR));
    EXPECT_EQ(vnc_disconnect(c.get()), 0);
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_DISCONNECTED);
    // A worker that ended by itself must still be cleared away by the disconnect, although its
    // socket is already closed.
    EXPECT_EQ(c->life.worker_started, 0);
    EXPECT_EQ(vt::pixel_at(c.get(), 0, 0), 0x00ABCDEFu);
}

}  // namespace
