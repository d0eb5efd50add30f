// ExtendedDesktopSize through the real client: the layouts it takes and those that end the
// connection, the framebuffer following a new size (and keeping its pixels for the same size),
// and SetDesktopSize requests with the server's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client_probe.h"
#include "decoder_session.h"

namespace {

using namespace vt;

// One screen as the protocol carries it, 16 bytes: the id in four, x, y, width and height in two
// each, the flags in four. The casts keep only the low 16 bits, so a test screen must stay within
// 0 to 65535 in those four fields.
Bytes screen_bytes(const vnc_screen &s) {
    Bytes b;
    rfb::u32(b, s.id);
    rfb::u16(b, static_cast<uint16_t>(s.x));
    rfb::u16(b, static_cast<uint16_t>(s.y));
    rfb::u16(b, static_cast<uint16_t>(s.width));
    rfb::u16(b, static_cast<uint16_t>(s.height));
    rfb::u32(b, s.flags);
    return b;
}

// The payload: the count as sent (it need not match the screens that follow), padding, screens.
Bytes layout_payload(uint8_t count, const std::vector<vnc_screen> &screens) {
    // The count byte and three bytes of padding, so the first screen starts at offset 4 and a
    // payload of n screens is 4 + 16 * n bytes long.
    Bytes b{count, 0, 0, 0};
    for (const vnc_screen &s : screens) rfb::bytes(b, screen_bytes(s));
    return b;
}
// The honest form: the count is the number of screens. It has one byte, so 255 screens are the
// most this can describe; 256 would be sent as 0.
Bytes layout_payload(const std::vector<vnc_screen> &screens) {
    return layout_payload(static_cast<uint8_t>(screens.size()), screens);
}

// An update of one rectangle whose position fields are not a position: the reason travels where x
// would be and the status where y would be. Only the width and height keep their usual meaning, as
// the new size of the framebuffer.
Bytes layout_update(uint16_t reason, uint16_t status, uint16_t w, uint16_t h,
                    const std::vector<vnc_screen> &screens) {
    return UpdateBuilder()
        .rect(reason, status, w, h, rfb::ENCODING_EXTENDED_DESKTOP_SIZE, layout_payload(screens))
        .bytes();
}

std::vector<vnc_screen> layout_of(vnc_client *c) {
    // 256 entries are more than the one-byte count on the wire can announce, so the copy is never
    // cut short here.
    std::vector<vnc_screen> out(256);
    const int n = vnc_get_screen_layout(c, out.data(), static_cast<int>(out.size()));
    // The call returns the number of screens in the layout, or -1 on failure. A failure becomes an
    // empty list, so a test that expects screens fails in its comparison rather than on a huge
    // size.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Compares field by field and in order: the client must hand the screens back in the order in
// which the server sent them.
bool same_screens(const std::vector<vnc_screen> &a, const std::vector<vnc_screen> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].x != b[i].x || a[i].y != b[i].y ||
            a[i].width != b[i].width || a[i].height != b[i].height || a[i].flags != b[i].flags)
            return false;
    return true;
}

// Columns one pixel wide and h high, with ids from 1000. The modulo keeps x below w, so each
// screen lies inside the framebuffer even when n is larger than w; the columns then overlap, which
// a layout may do.
std::vector<vnc_screen> many_screens(int n, uint16_t w, uint16_t h) {
    std::vector<vnc_screen> out;
    for (int i = 0; i < n; ++i) out.push_back({static_cast<uint32_t>(1000 + i), i % w, 0, 1, h, 0});
    return out;
}

// --- Layouts the client takes --------------------------------------------------------------------

struct TakenCase {
    const char *name;
    uint16_t reason, status, w, h;
    std::vector<vnc_screen> screens;
    bool resized;  // the size differs from the 64 x 48 of the handshake
};

class LayoutTaken : public ::testing::TestWithParam<TakenCase> {};

// The pattern painted first is what tells the two outcomes apart: after a new size nothing of it
// may be left, after the same size all of it must be.
TEST_P(LayoutTaken, LayoutIsReadableAndTheFramebufferFollowsOnlyANewSize) {
    const TakenCase &tc = GetParam();
    DecoderSession s(64, 48, VNC_FEATURE_DESKTOP_RESIZE);
    ASSERT_TRUE(s.ready());
    const Picture before = pattern_picture(64, 48);
    ASSERT_TRUE(s.paint(before));
    EXPECT_EQ(vnc_get_screen_layout(s.client(), nullptr, 0), 0) << "no layout before the first";
    // Having asked for the feature is not enough: it counts as the server's only once a layout has
    // arrived.
    EXPECT_EQ(vnc_get_server_features(s.client()), 0);

    ASSERT_TRUE(s.apply(layout_update(tc.reason, tc.status, tc.w, tc.h, tc.screens))) << s.error();
    EXPECT_EQ(vnc_get_server_features(s.client()), VNC_FEATURE_DESKTOP_RESIZE);
    EXPECT_TRUE(same_screens(layout_of(s.client()), tc.screens));
    int w = 0, h = 0;
    ASSERT_EQ(vnc_get_dimensions(s.client(), &w, &h), 0);
    EXPECT_EQ(w, tc.w);
    EXPECT_EQ(h, tc.h);
    int dx, dy, dw, dh;
    const Picture after = s.framebuffer();
    if (tc.resized) {
        EXPECT_EQ(after.px, Picture(tc.w, tc.h, 0).px) << "a new size gives a zeroed framebuffer";
        // The whole new framebuffer is reported dirty, so an application that redraws only dirty
        // areas also clears what it showed at the old size.
        ASSERT_EQ(vnc_get_dirty_rect(s.client(), &dx, &dy, &dw, &dh), 1);
        EXPECT_EQ(dw, tc.w);
        EXPECT_EQ(dh, tc.h);
        // The latest update request must already cover the new size; one that kept 64 x 48 would
        // leave the rest of a larger desktop without updates.
        EXPECT_EQ(s.requests().back().w, tc.w);
        EXPECT_EQ(s.requests().back().h, tc.h);
        EXPECT_EQ(s.requests().back().incremental, 1) << "never a full request in return";
    } else {
        EXPECT_EQ(after.px, before.px) << "the same size keeps the pixels";
        // A layout at the same size touches no pixel, so there is nothing to redraw.
        EXPECT_EQ(vnc_get_dirty_rect(s.client(), &dx, &dy, &dw, &dh), 0);
    }
}

// Reason 9 is none of the reasons the other cases use, yet its layout is applied like any other.
// The last case places its 255 screens at x = 0 to 254 in a framebuffer 300 wide, so all of them
// are inside and only their number is put to the test.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutTaken,
    ::testing::Values(
        TakenCase{"initial_same_size", 0, 0, 64, 48, {{7, 0, 0, 64, 48, 0x8000'0001u}}, false},
        TakenCase{"new_size_two_screens",
                  0,
                  0,
                  200,
                  100,
                  {{1, 0, 0, 100, 100, 0}, {2, 100, 0, 100, 100, 0}},
                  true},
        TakenCase{"other_client_changed_it", 2, 0, 32, 16, {{3, 0, 0, 32, 16, 0}}, true},
        TakenCase{"unknown_reason_as_server_side", 9, 0, 40, 30, {{3, 0, 0, 40, 30, 0}}, true},
        // The status means nothing outside an answer: ignored.
        TakenCase{"status_ignored_for_reason_0", 0, 3, 64, 48, {{3, 0, 0, 64, 48, 0}}, false},
        TakenCase{"screens_overlap_and_leave_parts_uncovered",
                  0,
                  0,
                  64,
                  48,
                  {{1, 0, 0, 64, 48, 0}, {2, 10, 10, 5, 5, 0}, {3, 0, 0, 1, 1, 0}},
                  false},
        TakenCase{"most_screens_there_can_be", 0, 0, 300, 20, many_screens(255, 300, 20), true}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Layouts that end the connection
// --------------------------------------------------------------

struct BadCase {
    const char *name;
    Bytes update;
    bool then_close;  // the peer closes after the bytes (a payload cut short)
    // The exact error text the client must report.
    std::string text;
};

class LayoutRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(LayoutRefused, EndsTheConnectionWithAClearText) {
    const BadCase &bc = GetParam();
    DecoderSession s(64, 48, VNC_FEATURE_DESKTOP_RESIZE);
    ASSERT_TRUE(s.ready());
    s.send(bc.update);
    // With a payload cut short the client is still waiting for the missing bytes, so no error can
    // come until the peer closes. The pause lets the bytes sent before arrive first.
    if (bc.then_close) s.peer().sleep_ms(100).close();
    ASSERT_TRUE(s.wait_error()) << "still connected";
    EXPECT_EQ(s.error(), bc.text);
}

// Unlike layout_update, this takes the payload as raw bytes, so its count can disagree with the
// screens that follow or its head can be incomplete.
Bytes bad_update(uint16_t w, uint16_t h, const Bytes &payload, uint16_t reason = 0,
                 uint16_t status = 0) {
    return UpdateBuilder()
        .rect(reason, status, w, h, rfb::ENCODING_EXTENDED_DESKTOP_SIZE, payload)
        .bytes();
}

// The edge cases miss by one pixel: 10 + 55 = 65 in a width of 64, and 47 + 2 = 49 in a height of
// 48, there in the second screen, so checking only the first is not enough. Three screens
// announced and two sent make 36 bytes of the 52 expected. In the last case the screen fits its
// framebuffer exactly, so it is the size that is refused and not the layout.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutRefused,
    ::testing::Values(
        BadCase{"zero_screens", bad_update(64, 48, layout_payload({})), false,
                "Invalid screen layout from server"},
        BadCase{"zero_screens_in_a_successful_answer", bad_update(64, 48, layout_payload({}), 1, 0),
                false, "Invalid screen layout from server"},
        BadCase{"screen_past_the_right_edge",
                bad_update(64, 48, layout_payload({{1, 10, 0, 55, 48, 0}})), false,
                "Invalid screen layout from server"},
        BadCase{"screen_past_the_bottom",
                bad_update(64, 48, layout_payload({{1, 0, 0, 64, 48, 0}, {2, 0, 47, 1, 2, 0}})),
                false, "Invalid screen layout from server"},
        BadCase{"screen_far_outside_a_small_size",
                bad_update(2, 2, layout_payload({{1, 65535, 65535, 65535, 65535, 0}})), false,
                "Invalid screen layout from server"},
        // More screens announced than follow: the payload is cut short where the peer closes.
        BadCase{"more_screens_announced_than_sent",
                bad_update(64, 48, layout_payload(3, {{1, 0, 0, 64, 48, 0}, {2, 0, 0, 1, 1, 0}})),
                true, "Connection lost during framebuffer update"},
        BadCase{"most_screens_announced_none_sent", bad_update(64, 48, Bytes{255, 0, 0, 0}), true,
                "Connection lost during framebuffer update"},
        BadCase{"payload_head_cut_short", bad_update(64, 48, Bytes{1, 0}), true,
                "Connection lost during framebuffer update"},
        BadCase{"larger_than_the_framebuffer_limit",
                bad_update(65535, 65535, layout_payload({{1, 0, 0, 65535, 65535, 0}})), false,
                "Framebuffer size 65535x65535 from server exceeds the limit"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Layout, NotAnnouncedIsAnUnsupportedEncodingAsBefore) {
    // Another feature is enabled in place of desktop resizing, so the client has not offered this
    // encoding and must treat even a valid layout as a protocol error.
    DecoderSession s(64, 48, VNC_FEATURE_QEMU_KEYS);
    ASSERT_TRUE(s.ready());
    s.send(layout_update(0, 0, 64, 48, {{1, 0, 0, 64, 48, 0}}));
    ASSERT_TRUE(s.wait_error());
    EXPECT_EQ(s.error(), "Unsupported encoding -308 from server");
    EXPECT_EQ(vnc_get_screen_layout(s.client(), nullptr, 0), 0);
}

TEST(Layout, ArgumentsAndCutShortCopies) {
    DecoderSession s(64, 48, VNC_FEATURE_DESKTOP_RESIZE);
    ASSERT_TRUE(s.ready());
    const std::vector<vnc_screen> three = {
        {1, 0, 0, 10, 10, 0}, {2, 10, 0, 10, 10, 0}, {3, 20, 0, 10, 10, 0}};
    ASSERT_TRUE(s.apply(layout_update(0, 0, 64, 48, three)));
    vnc_screen two[2] = {};
    // The third entry lies beyond the capacity of 2 passed below; its odd values show whether the
    // client wrote there.
    vnc_screen guard[3] = {{}, {}, {0xDEAD, -1, -1, -1, -1, 0xDEAD}};
    // The result is the full number of screens, 3, although only 2 were copied. A caller can thus
    // see that its array was too small and ask again.
    EXPECT_EQ(vnc_get_screen_layout(s.client(), two, 2), 3);
    EXPECT_EQ(two[1].id, 2u);
    EXPECT_EQ(vnc_get_screen_layout(s.client(), guard, 2), 3);
    EXPECT_EQ(guard[2].id, 0xDEADu) << "wrote past the capacity";
    // A null array is accepted only with capacity 0, as a way to ask for the number; with any room
    // claimed it is an error, as is a negative capacity.
    EXPECT_EQ(vnc_get_screen_layout(s.client(), nullptr, 0), 3);
    EXPECT_EQ(vnc_get_screen_layout(s.client(), nullptr, 1), -1);
    EXPECT_EQ(vnc_get_screen_layout(s.client(), two, -1), -1);
    EXPECT_EQ(vnc_get_screen_layout(nullptr, two, 2), -1);
}

// --- Requests
// -------------------------------------------------------------------------------------

// A client whose server has reported a layout of one screen (id 7, flags 0x10) at 64 x 48.
struct Resizable {
    DecoderSession s{64, 48, VNC_FEATURE_DESKTOP_RESIZE};
    bool ready = false;
    // The layout has to arrive before any request, since the client refuses to ask for a resize
    // until the server has sent one. Tests check ready first, because a constructor cannot use
    // ASSERT.
    explicit Resizable(const std::vector<vnc_screen> &screens = {{7, 0, 0, 64, 48, 0x10}}) {
        ready = s.ready() && s.apply(layout_update(0, 0, 64, 48, screens));
    }
    vnc_client *c() { return s.client(); }
    // Answers the n-th SetDesktopSize with update once it has arrived.
    void answer(size_t n, const Bytes &update) {
        // Call this before the request: vnc_request_desktop_size blocks the test's thread, so the
        // peer must already know what to do. The n counts all such messages since the connection
        // began, so the second request is 2, not 1.
        s.peer().wait_count(rfb::SET_DESKTOP_SIZE, n).send(update, true);
    }
    std::vector<ClientMessage> requests() { return s.peer().messages_of(rfb::SET_DESKTOP_SIZE); }
};

// The message expected from the client: 8 bytes of head, with the number of screens between the
// size and a padding byte, then 16 bytes for each screen.
Bytes set_desktop_size(uint16_t w, uint16_t h, const std::vector<vnc_screen> &screens) {
    Bytes b{rfb::SET_DESKTOP_SIZE, 0};
    rfb::u16(b, w);
    rfb::u16(b, h);
    rfb::u8(b, static_cast<uint8_t>(screens.size()));
    rfb::u8(b, 0);
    for (const vnc_screen &s : screens) rfb::bytes(b, screen_bytes(s));
    return b;
}

// A layout of one screen is stretched to the whole new size, keeping its id 7 and flags 0x10.
TEST(ResizeRequest, SuccessSendsTheLayoutResizedAndReturnsWithTheNewFramebuffer) {
    Resizable r;
    ASSERT_TRUE(r.ready);
    const std::vector<vnc_screen> sent = {{7, 0, 0, 300, 200, 0x10}};
    r.answer(1, layout_update(1, 0, 300, 200, sent));
    EXPECT_EQ(vnc_request_desktop_size(r.c(), 300, 200, 5000), VNC_RESIZE_OK) << vnc_last_error();
    ASSERT_EQ(r.requests().size(), 1u);
    // Spelled out by hand, 24 bytes in all: 0x012C is 300 and 0x00C8 is 200, high byte first. The
    // line after it holds set_desktop_size to the same bytes, so that later tests can rely on the
    // helper.
    EXPECT_EQ(r.requests()[0].bytes,
              (Bytes{251, 0, 0x01, 0x2C, 0x00, 0xC8, 1,    0,    0, 0, 0, 7,
                     0,   0, 0,    0,    0x01, 0x2C, 0x00, 0xC8, 0, 0, 0, 0x10}));
    EXPECT_EQ(set_desktop_size(300, 200, sent), r.requests()[0].bytes);
    // Read without waiting: when the request returns success, the new size must already be in
    // place.
    int w = 0, h = 0;
    ASSERT_EQ(vnc_get_dimensions(r.c(), &w, &h), 0);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 200);
    EXPECT_TRUE(same_screens(layout_of(r.c()), sent));
}

struct FitCase {
    const char *name;
    std::vector<vnc_screen> layout;  // at 64 x 48
    uint16_t w, h;
    std::vector<vnc_screen> sent;
};

class ResizeFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(ResizeFit, SeveralScreensAreCutToTheNewSize) {
    const FitCase &fc = GetParam();
    Resizable r(fc.layout);
    ASSERT_TRUE(r.ready);
    // The server refuses, which keeps the answer simple: only the bytes of the request matter
    // here.
    r.answer(1, layout_update(1, 1, 0, 0, {}));
    EXPECT_EQ(vnc_request_desktop_size(r.c(), fc.w, fc.h, 5000), VNC_RESIZE_PROHIBITED);
    ASSERT_EQ(r.requests().size(), 1u);
    EXPECT_EQ(r.requests()[0].bytes, set_desktop_size(fc.w, fc.h, fc.sent));
}

// Several screens are clipped, never stretched. At 40 x 20 the second screen, starting at x = 32,
// keeps 40 - 32 = 8 columns and 20 rows; at a width of 32 it has none left and is dropped. With
// both starting at 40 or beyond and a width of 20 no screen would remain, and a layout needs at
// least one, so the first is sent with its id and flags but covering everything.
INSTANTIATE_TEST_SUITE_P(Cases, ResizeFit,
                         ::testing::Values(FitCase{"two_side_by_side_grow_unchanged",
                                                   {{1, 0, 0, 32, 48, 5}, {2, 32, 0, 32, 48, 6}},
                                                   100,
                                                   100,
                                                   {{1, 0, 0, 32, 48, 5}, {2, 32, 0, 32, 48, 6}}},
                                           FitCase{"second_cut",
                                                   {{1, 0, 0, 32, 48, 5}, {2, 32, 0, 32, 48, 6}},
                                                   40,
                                                   20,
                                                   {{1, 0, 0, 32, 20, 5}, {2, 32, 0, 8, 20, 6}}},
                                           FitCase{"second_dropped",
                                                   {{1, 0, 0, 32, 48, 5}, {2, 32, 0, 32, 48, 6}},
                                                   32,
                                                   48,
                                                   {{1, 0, 0, 32, 48, 5}}},
                                           FitCase{"none_left_first_covers_it_all",
                                                   {{1, 40, 0, 24, 48, 5}, {2, 50, 0, 14, 48, 6}},
                                                   20,
                                                   10,
                                                   {{1, 0, 0, 20, 10, 5}}}),
                         [](const auto &info) { return std::string(info.param.name); });

class ResizeStatus : public ::testing::TestWithParam<uint16_t> {};

// A refused answer's size and screens mean nothing: the framebuffer and layout stay.
TEST_P(ResizeStatus, RefusalsReturnTheServersCodeAndChangeNothing) {
    Resizable r;
    ASSERT_TRUE(r.ready);
    const Picture before = pattern_picture(64, 48);
    ASSERT_TRUE(r.s.paint(before));
    // A size of 9999 x 1 without screens would end the connection if it were taken as a layout, so
    // a client that overlooks the status cannot pass.
    r.answer(1, layout_update(1, GetParam(), 9999, 1, {}));
    EXPECT_EQ(vnc_request_desktop_size(r.c(), 100, 100, 5000), GetParam());
    ASSERT_TRUE(r.s.apply(UpdateBuilder().bytes())) << "the connection goes on";
    EXPECT_EQ(r.s.framebuffer().px, before.px);
    EXPECT_TRUE(same_screens(layout_of(r.c()), {{7, 0, 0, 64, 48, 0x10}}));
}

// 77 is not one of the named codes: whatever status the server sends is passed on to the caller
// unchanged.
INSTANTIATE_TEST_SUITE_P(Codes, ResizeStatus,
                         ::testing::Values(VNC_RESIZE_PROHIBITED, VNC_RESIZE_OUT_OF_RESOURCES,
                                           VNC_RESIZE_INVALID_LAYOUT, VNC_RESIZE_FORWARDED, 77));

// The first request gives up after 200 ms but still has an answer coming. The client must remember
// that, or it would take the late refusal as the result of the second request and return it in
// place of VNC_RESIZE_OK.
TEST(ResizeRequest, TimeOutThenTheLateAnswerIsNotTakenForTheNextRequest) {
    Resizable r;
    ASSERT_TRUE(r.ready);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_request_desktop_size(r.c(), 100, 100, 200), -1);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_STREQ(vnc_client_error(r.c()),
                 "Timed out waiting for the server's answer to the resize");
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    // The first request's answer comes late, the second's a while after it.
    r.answer(2, layout_update(1, VNC_RESIZE_PROHIBITED, 0, 0, {}));
    r.s.peer().sleep_ms(300).send(layout_update(1, 0, 120, 90, {{7, 0, 0, 120, 90, 0x10}}), true);
    EXPECT_EQ(vnc_request_desktop_size(r.c(), 120, 90, 5000), VNC_RESIZE_OK);
    int w = 0, h = 0;
    vnc_get_dimensions(r.c(), &w, &h);
    EXPECT_EQ(w, 120);
    EXPECT_EQ(h, 90);
}

TEST(ResizeRequest, ChangesMadeElsewhereAreNoAnswer) {
    Resizable r;
    ASSERT_TRUE(r.ready);
    // Reason 0 and 2 in between are applied but do not end the wait.
    r.answer(1, rfb::cat({layout_update(0, 0, 50, 40, {{8, 0, 0, 50, 40, 0}}),
                          layout_update(2, 0, 60, 40, {{8, 0, 0, 60, 40, 0}})}));
    // The pause leaves the client waiting with both foreign layouts behind it. Had either ended
    // the wait, the result would not be the code sent here.
    r.s.peer().sleep_ms(300).send(layout_update(1, VNC_RESIZE_OUT_OF_RESOURCES, 0, 0, {}), true);
    EXPECT_EQ(vnc_request_desktop_size(r.c(), 100, 100, 5000), VNC_RESIZE_OUT_OF_RESOURCES);
    // The last of the two foreign layouts stays in force, as the refusal that follows it changes
    // nothing.
    EXPECT_TRUE(same_screens(layout_of(r.c()), {{8, 0, 0, 60, 40, 0}}));
}

TEST(ResizeRequest, RefusedBeforeALayoutAndForBadArguments) {
    DecoderSession s(64, 48, VNC_FEATURE_DESKTOP_RESIZE);
    ASSERT_TRUE(s.ready());
    EXPECT_EQ(vnc_request_desktop_size(s.client(), 100, 100, 1000), -1);
    EXPECT_STREQ(vnc_client_error(s.client()), "Server has not accepted desktop resizing");
    ASSERT_TRUE(s.apply(layout_update(0, 0, 64, 48, {{1, 0, 0, 64, 48, 0}})));
    // Each side must be 1 to 65535, as the message has 16 bits for it; 65536 would go out as 0.
    for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {65536, 10}, {10, 65536}, {-1, 10}}) {
        EXPECT_EQ(vnc_request_desktop_size(s.client(), w, h, 1000), -1) << w << "x" << h;
        EXPECT_STREQ(vnc_client_error(s.client()), "Invalid desktop size");
    }
    EXPECT_EQ(vnc_request_desktop_size(s.client(), 10, 10, -1), -1);
    // Checked after all the refusals above: each was decided by the client alone, before anything
    // reached the server.
    EXPECT_EQ(s.peer().count(rfb::SET_DESKTOP_SIZE), 0u) << "nothing may be sent";
    EXPECT_EQ(vnc_request_desktop_size(nullptr, 10, 10, 1000), -1);
}

TEST(ResizeRequest, NotConnectedAndConnectionEndingWhileWaiting) {
    vt::ClientPtr idle = vt::make_client();
    EXPECT_EQ(vnc_request_desktop_size(idle.get(), 100, 100, 100), -1);
    // The missing connection is reported ahead of the missing layout, although this handle has
    // neither.
    EXPECT_STREQ(vnc_client_error(idle.get()), "Not connected");

    Resizable r;
    ASSERT_TRUE(r.ready);
    r.s.peer().wait_count(rfb::SET_DESKTOP_SIZE, 1).close();
    const auto t0 = std::chrono::steady_clock::now();
    // The end of the connection has to wake the waiting call; the limit of 5 seconds is well below
    // the 10 second time-out, so a call that merely timed out would fail.
    EXPECT_EQ(vnc_request_desktop_size(r.c(), 100, 100, 10000), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000))
        << "the ending was not noticed before the time-out";
    EXPECT_NE(std::string(vnc_client_error(r.c())), "");
}

}  // namespace
