// Keyboard and pointer input at the byte level: event layouts, the held-key set, releasing all
// keys, and typing UTF-8 text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_probe.h"

namespace {

using vt::Bytes;
namespace rfb = vt::rfb;

// Left Shift and left Control, the two keysyms these tests use as modifiers. Releasing everything
// sends them after the ordinary keys, whatever order they were pressed in.
constexpr uint32_t SHIFT_L = 0xFFE1;
constexpr uint32_t CONTROL_L = 0xFFE3;

// A connected client and a peer that records everything it sends.
struct Session {
    // The peer is declared before the client because members are destroyed in reverse order, so
    // the client goes first and its peer still exists while it closes.
    vt::ScriptedPeer peer;
    vt::ClientPtr client = vt::make_client();
    bool ok = false;
    // The handshake has to be scripted before the connection starts. A constructor cannot use
    // ASSERT macros, so the outcome is kept in ok, which each test checks first.
    Session() {
        vt::script_handshake(peer, {});
        ok = vt::start_and_connect(peer, client.get());
    }
    vnc_client *c() { return client.get(); }
    // The key events from the index-th on, once at least n of them have arrived in all.
    std::vector<rfb::KeyEvent> keys(size_t n, size_t from = 0) {
        EXPECT_TRUE(peer.wait_for_count(rfb::KEY_EVENT, n));
        std::vector<rfb::KeyEvent> out;
        auto msgs = peer.messages_of(rfb::KEY_EVENT);
        for (size_t i = from; i < msgs.size(); ++i) out.push_back(rfb::key_event(msgs[i].bytes));
        return out;
    }
};

struct Key {
    uint32_t keysym;
    int down;
    // Needed by EXPECT_EQ on vectors of Key; the stream operator below makes a mismatch readable
    // as hexadecimal keysyms.
    bool operator==(const Key &o) const { return keysym == o.keysym && down == o.down; }
};
std::ostream &operator<<(std::ostream &os, const Key &k) {
    return os << std::hex << "0x" << k.keysym << (k.down ? " down" : " up") << std::dec;
}

// Drops the padding field after checking that it is zero, so the expected lists need only a keysym
// and a down flag.
std::vector<Key> as_keys(const std::vector<rfb::KeyEvent> &events) {
    std::vector<Key> out;
    for (const auto &e : events) {
        EXPECT_EQ(e.padding, 0);
        out.push_back({e.keysym, e.down});
    }
    return out;
}

std::vector<Key> releases(const std::vector<uint32_t> &keysyms) {
    std::vector<Key> out;
    for (uint32_t k : keysyms) out.push_back({k, 0});
    return out;
}

// --- Layouts ------------------------------------------------------------------------------------

TEST(PointerEvent, LayoutAndTruncations) {
    Session s;
    ASSERT_TRUE(s.ok);
    struct Case {
        int x, y, buttons;
        uint16_t wx, wy;
        uint8_t wb;
    };
    // Coordinates keep their low 16 bits and buttons their low 8. So 70000 - 65536 gives 4464, -1
    // gives 65535, and -70000 + 131072 gives 61072, while 0x105 becomes 0x05 and 0x100 becomes 0.
    const Case cases[] = {{70000, -1, 0x105, 4464, 65535, 0x05},
                          {0, 0, 0, 0, 0, 0},
                          {65535, 65536, 0xFF, 65535, 0, 0xFF},
                          {-70000, 300, 0x100, 61072, 300, 0},
                          {12, 34, 0x1F, 12, 34, 0x1F}};
    for (const Case &k : cases) ASSERT_EQ(vnc_send_pointer(s.c(), k.x, k.y, k.buttons), 0);
    ASSERT_TRUE(s.peer.wait_for_count(rfb::POINTER_EVENT, std::size(cases)));
    auto msgs = s.peer.messages_of(rfb::POINTER_EVENT);
    // Message type 5, the button mask, then x and y with the high byte first: 4464 is 0x1170.
    EXPECT_EQ(msgs[0].bytes, (Bytes{5, 0x05, 0x11, 0x70, 0xFF, 0xFF}));
    for (size_t i = 0; i < std::size(cases); ++i) {
        rfb::PointerEvent p = rfb::pointer_event(msgs[i].bytes);
        EXPECT_EQ(p.x, cases[i].wx) << i;
        EXPECT_EQ(p.y, cases[i].wy) << i;
        EXPECT_EQ(p.buttons, cases[i].wb) << i;
    }
}

TEST(KeyEvent, LayoutAndDownFlag) {
    Session s;
    ASSERT_TRUE(s.ok);
    // Any non-zero down value, negative ones included, goes out as 1. The two zero bytes after the
    // flag are padding, and the keysym follows in full, high byte first.
    ASSERT_EQ(vnc_send_key(s.c(), 0x12345678, 7), 0);
    ASSERT_EQ(vnc_send_key(s.c(), 0x12345678, 0), 0);
    ASSERT_EQ(vnc_send_key(s.c(), 0xFFFFFFFF, -1), 0);
    ASSERT_TRUE(s.peer.wait_for_count(rfb::KEY_EVENT, 3));
    auto msgs = s.peer.messages_of(rfb::KEY_EVENT);
    EXPECT_EQ(msgs[0].bytes, (Bytes{4, 1, 0, 0, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(msgs[1].bytes, (Bytes{4, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(msgs[2].bytes, (Bytes{4, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Input, NotConnectedSendsNothing) {
    vt::ClientPtr c = vt::make_client();
    EXPECT_EQ(vnc_send_pointer(c.get(), 1, 1, 0), -1);
    EXPECT_EQ(vnc_send_key(c.get(), 0x61, 1), -1);
    // The failed press above must not enter the held set, so releasing all keys has nothing to do
    // and returns 0 rather than -1.
    EXPECT_TRUE(vt::held_keys(c.get()).empty());
    EXPECT_EQ(vnc_release_all_keys(c.get()), 0);
    vt::mark_texts(c.get());
    EXPECT_EQ(vnc_type_text(c.get(), "abc"), -1);
    // Typing without a connection returns -1 but leaves both error texts as they were marked,
    // unlike invalid UTF-8, which sets them.
    EXPECT_EQ(vt::client_error(c.get()), vt::CLIENT_MARK);
    EXPECT_EQ(vt::global_error(), vt::GLOBAL_MARK);
}

// --- Held keys ----------------------------------------------------------------------------------

TEST(HeldKeys, RepeatPressIsRecordedOnceAndUnknownReleaseIsSent) {
    Session s;
    ASSERT_TRUE(s.ok);
    // The set affects only what is remembered, not what is sent: a repeated press and a release of
    // a key never pressed both reach the peer.
    EXPECT_EQ(vnc_send_key(s.c(), 0x41, 1), 0);
    EXPECT_EQ(vnc_send_key(s.c(), 0x41, 1), 0);
    EXPECT_EQ(vnc_send_key(s.c(), 0x42, 0), 0);
    EXPECT_EQ(as_keys(s.keys(3)), (std::vector<Key>{{0x41, 1}, {0x41, 1}, {0x42, 0}}));
    EXPECT_EQ(vt::held_keys(s.c()), std::vector<uint32_t>{0x41});
}

TEST(HeldKeys, RemovalMovesTheLastEntryIntoTheGap) {
    Session s;
    ASSERT_TRUE(s.ok);
    for (uint32_t k : {0x41u, 0x42u, 0x43u}) ASSERT_EQ(vnc_send_key(s.c(), k, 1), 0);
    ASSERT_EQ(vnc_send_key(s.c(), 0x41, 0), 0);
    // Removing 0x41 from {0x41, 0x42, 0x43} puts 0x43 in the first slot, giving {0x43, 0x42}. The
    // set therefore keeps press order only until a key other than the last is released.
    EXPECT_EQ(vt::held_keys(s.c()), (std::vector<uint32_t>{0x43, 0x42}));
    ASSERT_EQ(vnc_send_key(s.c(), 0x42, 0), 0);
    EXPECT_EQ(vt::held_keys(s.c()), (std::vector<uint32_t>{0x43}));
}

TEST(HeldKeys, The33rdPressIsSentButNotRecorded) {
    Session s;
    ASSERT_TRUE(s.ok);
    // Presses 0x100 to 0x120. The set holds 32 entries, so the last one recorded is 0x11F; 0x120
    // is sent but gets no release later.
    for (uint32_t k = 0x100; k < 0x100 + 33; ++k) ASSERT_EQ(vnc_send_key(s.c(), k, 1), 0);
    EXPECT_EQ(s.keys(33).size(), 33u);
    auto held = vt::held_keys(s.c());
    ASSERT_EQ(held.size(), 32u);
    EXPECT_EQ(held.back(), 0x11Fu);
    EXPECT_EQ(vnc_release_all_keys(s.c()), 32);
    std::vector<uint32_t> want;
    for (uint32_t k = 0x100; k < 0x100 + 32; ++k) want.push_back(k);
    // 33 presses and 32 releases make 65 events, and the releases start at index 33.
    EXPECT_EQ(as_keys(s.keys(65, 33)), releases(want));
}

TEST(ReleaseAll, OrdinaryKeysFirstThenModifiersAndASecondCallSendsNothing) {
    Session s;
    ASSERT_TRUE(s.ok);
    for (uint32_t k : {SHIFT_L, 0x61u, CONTROL_L, 0x62u}) ASSERT_EQ(vnc_send_key(s.c(), k, 1), 0);
    EXPECT_EQ(vnc_release_all_keys(s.c()), 4);
    // Both groups keep their press order: 0x61 before 0x62, then Shift before Control. Index 4
    // skips the four presses.
    EXPECT_EQ(as_keys(s.keys(8, 4)), releases({0x61, 0x62, SHIFT_L, CONTROL_L}));
    EXPECT_TRUE(vt::held_keys(s.c()).empty());
    EXPECT_EQ(vnc_release_all_keys(s.c()), 0);
    // A marker shows that nothing was sent in between.
    ASSERT_EQ(vnc_send_pointer(s.c(), 1, 2, 0), 0);
    ASSERT_TRUE(s.peer.wait_for_count(rfb::POINTER_EVENT, 1));
    EXPECT_EQ(s.peer.count(rfb::KEY_EVENT), 8u);
}

TEST(ReleaseAll, ModifierSetBoundaries) {
    Session s;
    ASSERT_TRUE(s.ok);
    // Caps_Lock, Shift_Lock and the neighbours of each range are ordinary keys.
    const std::vector<uint32_t> pressed = {0xFFE5, 0xFF7D, 0xFF86, 0xFFEC, 0xFFE6, 0xFF7C,
                                           0xFFED, 0xFFE7, 0xFF85, 0xFFE4, 0xFFE0};
    for (uint32_t k : pressed) ASSERT_EQ(vnc_send_key(s.c(), k, 1), 0);
    EXPECT_EQ(vnc_release_all_keys(s.c()), static_cast<int>(pressed.size()));
    EXPECT_EQ(as_keys(s.keys(2 * pressed.size(), pressed.size())),
              releases({0xFFE5, 0xFF86, 0xFFE6, 0xFF7C, 0xFFED, 0xFFE0, 0xFF7D, 0xFFEC, 0xFFE7,
                        0xFF85, 0xFFE4}));
}

TEST(ReleaseAll, DisconnectReleasesHeldKeys) {
    Session s;
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(vnc_send_key(s.c(), CONTROL_L, 1), 0);
    ASSERT_EQ(vnc_send_key(s.c(), 0x63, 1), 0);
    ASSERT_EQ(vnc_disconnect(s.c()), 0);
    // Waiting for the close first means that the releases, sent before it, are already on their
    // way into the record.
    EXPECT_TRUE(s.peer.wait_client_closed());
    EXPECT_EQ(as_keys(s.keys(4, 2)), releases({0x63, CONTROL_L}));
    EXPECT_TRUE(vt::held_keys(s.c()).empty());
}

TEST(ReleaseAll, DestroyReleasesHeldKeysAndCloses) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_EQ(vnc_send_key(c.get(), SHIFT_L, 1), 0);
    ASSERT_EQ(vnc_send_key(c.get(), 0x7A, 1), 0);
    c.reset();
    EXPECT_TRUE(peer.wait_client_closed());
    // The client is gone by now, so only the peer's record can be checked: two presses, then the
    // ordinary key's release, then Shift's.
    auto msgs = peer.messages_of(rfb::KEY_EVENT);
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(rfb::key_event(msgs[2].bytes).keysym, 0x7Au);
    EXPECT_EQ(rfb::key_event(msgs[3].bytes).keysym, SHIFT_L);
    EXPECT_EQ(rfb::key_event(msgs[3].bytes).down, 0);
}

// Keys held when a connection ends in error stay recorded and go out on the next connection.
TEST(ReleaseAll, SetSurvivesAnErrorAndIsReleasedOnTheNextConnection) {
    vt::ClientPtr c = vt::make_client();
    {
        vt::ScriptedPeer first;
        vt::script_handshake(first, {});
        std::atomic<bool> pressed{false};
        // The wait and the close are scripted before connecting, and the flag is set only after
        // both presses have returned. Without it the peer could close as soon as the second event
        // arrived, while the test was still in its send call.
        first.wait([&](const vt::PeerView &v) { return pressed && v.count(rfb::KEY_EVENT) == 2; },
                   "two presses");
        first.close();
        ASSERT_TRUE(vt::start_and_connect(first, c.get()));
        ASSERT_EQ(vnc_send_key(c.get(), SHIFT_L, 1), 0);
        ASSERT_EQ(vnc_send_key(c.get(), 0x61, 1), 0);
        pressed = true;
        ASSERT_TRUE(vt::wait_status(c.get(), VNC_STATUS_ERROR));
        // In the error state neither call can deliver releases: both return 0 and leave the set
        // alone, whereas disconnecting a live connection empties it.
        EXPECT_EQ(vnc_release_all_keys(c.get()), 0);
        EXPECT_EQ(vnc_disconnect(c.get()), 0);
        EXPECT_EQ(vt::held_keys(c.get()), (std::vector<uint32_t>{SHIFT_L, 0x61}));
    }
    vt::ScriptedPeer second;
    vt::script_handshake(second, {});
    ASSERT_TRUE(vt::start_and_connect(second, c.get()));
    // The new peer has a record of its own, so the two releases are the only key events it sees,
    // again with Shift last.
    EXPECT_EQ(vnc_release_all_keys(c.get()), 2);
    ASSERT_TRUE(second.wait_for_count(rfb::KEY_EVENT, 2));
    std::vector<rfb::KeyEvent> got;
    for (const auto &m : second.messages_of(rfb::KEY_EVENT)) got.push_back(rfb::key_event(m.bytes));
    EXPECT_EQ(as_keys(got), releases({0x61, SHIFT_L}));
    EXPECT_TRUE(vt::held_keys(c.get()).empty());
}

// --- Typing text --------------------------------------------------------------------------------

struct TypeCase {
    const char *name;
    std::string text;
    // The number of characters typed, or -1 when the text is invalid; keysyms then lists what was
    // typed before the bad byte.
    int result;
    std::vector<uint32_t> keysyms;  // each typed as a press and a release
};

// Line feed, backspace and tab map to their function keysyms. Printable ASCII and 0xA0 to 0xFF are
// their own keysyms, and other code points get 0x01000000 added, so the euro sign's 0x20AC becomes
// 0x010020AC and a carriage return 0x0100000D. Overlong forms, surrogates and values above
// 0x10FFFF are decoded and typed like the rest; stray, missing or wrong continuation bytes and
// five-byte leads end the typing with -1.
std::vector<TypeCase> type_cases() {
    return {
        {"empty", "", 0, {}},
        {"a_and_line_feed", "a\n", 2, {0x61, 0xFF0D}},
        {"backspace_tab", "\b\t", 2, {0xFF08, 0xFF09}},
        {"carriage_return", "\r", 1, {0x0100000D}},
        {"other_controls", "\x01\x1f\x7f", 3, {0x01000001, 0x0100001F, 0x0100007F}},
        {"printable_ascii", "A~ ", 3, {0x41, 0x7E, 0x20}},
        {"latin1", "\xc3\xa9\xc2\xa0\xc3\xbf", 3, {0xE9, 0xA0, 0xFF}},
        {"c1_control", "\xc2\x9f", 1, {0x0100009F}},
        {"u0100", "\xc4\x80", 1, {0x01000100}},
        {"euro", "\xe2\x82\xac", 1, {0x010020AC}},
        {"u1f600", "\xf0\x9f\x98\x80", 1, {0x0101F600}},
        {"overlong_c0_80", "\xc0\x80", 1, {0x01000000}},
        {"surrogate", "\xed\xa0\x80", 1, {0x0100D800}},
        {"above_10ffff", "\xf7\xbf\xbf\xbf", 1, {0x011FFFFF}},
        {"stray_byte_after_ab", "ab\xff", -1, {0x61, 0x62}},
        {"cut_short_after_a", "a\xc3", -1, {0x61}},
        {"continuation_first", "\x80z", -1, {}},
        {"three_byte_cut_short", "a\xe2\x82", -1, {0x61}},
        {"bad_continuation", "\xe2\x28\xa1", -1, {}},
        {"five_byte_lead", "\xf8\x88\x80\x80\x80", -1, {}},
    };
}

TEST(TypeText, KeysymsAndInvalidInput) {
    Session s;
    ASSERT_TRUE(s.ok);
    size_t seen = 0, pointers = 0;
    for (const TypeCase &tc : type_cases()) {
        SCOPED_TRACE(tc.name);
        vt::mark_texts(s.c());
        EXPECT_EQ(vnc_type_text(s.c(), tc.text.c_str()), tc.result);
        std::vector<Key> want;
        for (uint32_t k : tc.keysyms) {
            want.push_back({k, 1});
            want.push_back({k, 0});
        }
        // A pointer event marks the end of this case's key events.
        ASSERT_EQ(vnc_send_pointer(s.c(), 0, 0, 0), 0);
        ASSERT_TRUE(s.peer.wait_for_count(rfb::POINTER_EVENT, ++pointers));
        // Since seen counts the events of earlier cases, only this case's events are compared,
        // even though all cases share one connection.
        EXPECT_EQ(as_keys(s.keys(seen + want.size(), seen)), want);
        seen = s.peer.count(rfb::KEY_EVENT);
        const char *text = tc.result < 0 ? "Invalid UTF-8 in vnc_type_text" : nullptr;
        // A failure writes the same text to the client and the global error; success must leave
        // both marks untouched.
        EXPECT_EQ(vt::client_error(s.c()), text ? text : vt::CLIENT_MARK);
        EXPECT_EQ(vt::global_error(), text ? text : vt::GLOBAL_MARK);
        EXPECT_TRUE(vt::held_keys(s.c()).empty());
    }
}

TEST(TypeText, HeldKeyIsTypedAndLeavesTheSet) {
    Session s;
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(vnc_send_key(s.c(), 0x61, 1), 0);
    EXPECT_EQ(vnc_type_text(s.c(), "a"), 1);
    // Typing presses the key again although it is held, and the release that follows takes it out
    // of the set.
    EXPECT_EQ(as_keys(s.keys(3)), (std::vector<Key>{{0x61, 1}, {0x61, 1}, {0x61, 0}}));
    EXPECT_TRUE(vt::held_keys(s.c()).empty());
    EXPECT_EQ(vnc_type_text(s.c(), nullptr), -1);
}

}  // namespace
