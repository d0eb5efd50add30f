// Scancodes (QEMU Extended Key Event) at the byte level: the message, the refusal before the
// server's acknowledgement, typing and key combinations through the US table with Shift where a
// character needs it, releasing held keys in the form they were pressed, and the table itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_probe.h"

namespace {

using vt::Bytes;
namespace rfb = vt::rfb;

// A framebuffer update holding one rectangle of no area: only its encoding number carries meaning,
// so the client takes it as the acknowledgement without any pixels changing.
Bytes key_ack() {
    return rfb::cat(
        {rfb::update_header(1), rfb::rect(0, 0, 0, 0, rfb::ENCODING_QEMU_EXTENDED_KEY)});
}

// One key message as sent: scancode 0 for a plain KeyEvent.
struct Sent {
    // The fields are compared exactly, so a key that went out in the wrong form (scancode 0
    // against a real one) or with a down value other than 0 or 1 fails the test.
    uint32_t keysym;
    uint32_t scancode;
    int down;
    bool operator==(const Sent &o) const {
        return keysym == o.keysym && scancode == o.scancode && down == o.down;
    }
};
// GoogleTest prints a mismatched Sent through this. std::hex stays set on a stream, hence the
// std::dec at the end, without which later numbers in the same failure text would come out in hex.
std::ostream &operator<<(std::ostream &os, const Sent &k) {
    return os << std::hex << "{0x" << k.keysym << ", 0x" << k.scancode
              << (k.down ? ", down}" : ", up}") << std::dec;
}

// A connected client with scancodes announced; with ack the peer acknowledges them.
struct Session {
    // Declared before client so that it is destroyed after it: members go in reverse order, and
    // the client is let go while its peer still exists.
    vt::ScriptedPeer peer;
    vt::ClientPtr client = vt::make_client();
    bool ok = false;
    // A constructor cannot use ASSERT, so the outcome is left in ok and each test must check it
    // before using the session. The peer's whole script is laid down before it starts, and the
    // features are set before connecting, since they are announced during the connection's setup.
    explicit Session(bool ack = true, int32_t features = VNC_FEATURE_QEMU_KEYS) {
        vt::script_handshake(peer, {});
        if (ack) peer.send(key_ack());
        // The chain stops at the first failure. The acknowledgement is handled after the connect
        // has returned, so with ack the constructor waits for the server's features to become
        // non-zero; a test that sent a scancode sooner could be refused.
        ok = vnc_set_features(client.get(), features) == 0 &&
             vt::start_and_connect(peer, client.get()) &&
             (!ack ||
              vt::wait_until([&] { return vnc_get_server_features(client.get()) != 0; }, 5000));
    }
    vnc_client *c() { return client.get(); }
    // Every key message from the from-th on, once n have arrived in all, checking each layout.
    std::vector<Sent> keys(size_t n, size_t from = 0) {
        // n counts from the start of the connection, both message types together, not from the
        // from-th: keys(9, 6) waits for nine and returns the last three. A timeout is recorded as
        // a failure and the messages that did come are still returned, so the caller's comparison
        // shows what was missing.
        EXPECT_TRUE(peer.wait_for([&](const vt::PeerView &v) {
            return v.count(rfb::KEY_EVENT) + v.count(rfb::QEMU_CLIENT_MESSAGE) >= n;
        }));
        std::vector<Sent> out;
        size_t i = 0;
        for (const vt::ClientMessage &m : peer.messages()) {
            if (m.type != rfb::KEY_EVENT && m.type != rfb::QEMU_CLIENT_MESSAGE) continue;
            // Only key messages advance i, the others having been skipped above, so from is an
            // index among key messages and not among all client messages.
            if (i++ < from) continue;
            if (m.type == rfb::KEY_EVENT) {
                // A KeyEvent has its down flag in byte 1 and the keysym in bytes 4 to 7; scancode
                // 0 marks the form, which is unambiguous because 0 is refused as a scancode.
                out.push_back({rfb::get32(m.bytes, 4), 0, m.bytes.at(1)});
            } else {
                EXPECT_EQ(m.bytes.size(), 12u);
                EXPECT_EQ(m.bytes.at(1), 0) << "subtype";
                EXPECT_EQ(m.bytes.at(2), 0) << "high byte of the down flag";
                // Here the down flag is 16 bits wide in bytes 2 and 3, so its value is in byte 3
                // once byte 2 is known to be 0; keysym and scancode follow as 32-bit values at 4
                // and 8.
                out.push_back({rfb::get32(m.bytes, 4), rfb::get32(m.bytes, 8), m.bytes.at(3)});
            }
        }
        return out;
    }
    // Counts what has arrived so far without waiting.
    size_t key_messages() {
        return peer.count(rfb::KEY_EVENT) + peer.count(rfb::QEMU_CLIENT_MESSAGE);
    }
};

// Press and release of one key, in that order.
std::vector<Sent> tap(uint32_t keysym, uint32_t scancode) {
    return {{keysym, scancode, 1}, {keysym, scancode, 0}};
}
// The key keeps the keysym of the shifted character while Shift is wrapped around it: shifted('Q',
// 0x10) is Shift down, Q down, Q up, Shift up, four messages with 0xFFE1/0x2A as the outer pair.
std::vector<Sent> shifted(uint32_t keysym, uint32_t scancode) {
    return {{0xFFE1, 0x2A, 1}, {keysym, scancode, 1}, {keysym, scancode, 0}, {0xFFE1, 0x2A, 0}};
}
std::vector<Sent> join(std::initializer_list<std::vector<Sent>> parts) {
    std::vector<Sent> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(QemuKeyEvent, MessageLayoutAndHeldKey) {
    Session s;
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(vnc_get_server_features(s.c()), VNC_FEATURE_QEMU_KEYS);
    ASSERT_EQ(vnc_send_key_scancode(s.c(), 0x41, 0x1E, 1), 0);
    // Any non-zero down means pressed and must go out as 1, as the 7 here does in the second
    // expected message.
    ASSERT_EQ(vnc_send_key_scancode(s.c(), 0xFF53, 0xCD, 7), 0);
    // 0xFF is the highest scancode accepted. The release of a key that was never pressed is still
    // sent, and it leaves the held keys as they were.
    ASSERT_EQ(vnc_send_key_scancode(s.c(), 0x12345678, 0xFF, 0), 0);
    ASSERT_TRUE(s.peer.wait_for_count(rfb::QEMU_CLIENT_MESSAGE, 3));
    auto msgs = s.peer.messages_of(rfb::QEMU_CLIENT_MESSAGE);
    EXPECT_EQ(msgs[0].bytes, (Bytes{255, 0, 0, 1, 0, 0, 0, 0x41, 0, 0, 0, 0x1E}));
    EXPECT_EQ(msgs[1].bytes, (Bytes{255, 0, 0, 1, 0, 0, 0xFF, 0x53, 0, 0, 0, 0xCD}));
    EXPECT_EQ(msgs[2].bytes, (Bytes{255, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0xFF}));
    EXPECT_EQ(vt::held_keys(s.c()), (std::vector<uint32_t>{0x41, 0xFF53}));
}

TEST(QemuKeyEvent, InvalidScancodesAreRefusedWithoutSending) {
    Session s;
    ASSERT_TRUE(s.ok);
    // Zero, the first value past 0xFF, an extended key in its E0-prefixed form and the largest
    // value. Extended keys are passed in one byte with the top bit set instead: Right is 0xCD, not
    // 0xE04D.
    for (uint32_t bad : {0u, 0x100u, 0xE04Du, 0xFFFFFFFFu}) {
        EXPECT_EQ(vnc_send_key_scancode(s.c(), 0x61, bad, 1), -1) << bad;
        EXPECT_STREQ(vnc_client_error(s.c()), "Invalid scancode");
    }
    EXPECT_EQ(vnc_send_key_scancode(nullptr, 0x61, 0x1E, 1), -1);
    EXPECT_TRUE(s.peer.wait_for_count(rfb::UPDATE_REQUEST, 2));
    EXPECT_EQ(s.key_messages(), 0u);
}

// Before the acknowledgement (or without the feature) nothing goes out as a scancode, nor as a
// keysym in its place.
struct RefusalCase {
    // Becomes the test's name suffix, so it may hold only letters, digits and underscores.
    const char *name;
    int32_t features;
    bool ack;
};

class ScancodesRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ScancodesRefused, EveryScancodeCallFailsAndSendsNothing) {
    const RefusalCase &rc = GetParam();
    Session s(rc.ack, rc.features);
    ASSERT_TRUE(s.ok);
    // Turning the typing mode on succeeds without an acknowledgement; the refusal comes from the
    // calls that would send.
    ASSERT_EQ(vnc_set_scancode_typing(s.c(), 1), 0);
    EXPECT_EQ(vnc_send_key_scancode(s.c(), 0x61, 0x1E, 1), -1);
    EXPECT_STREQ(vnc_client_error(s.c()), "Server has not accepted scancodes");
    EXPECT_EQ(vnc_type_text(s.c(), "abc"), -1);
    EXPECT_STREQ(vnc_client_error(s.c()), "Server has not accepted scancodes");
    EXPECT_EQ(vnc_send_key_combo(s.c(), "ctrl+b"), -1);
    EXPECT_STREQ(vnc_last_error(), "Server has not accepted scancodes");
    // A plain key still goes, as a KeyEvent.
    ASSERT_EQ(vnc_send_key(s.c(), 0x61, 1), 0);
    // The plain key was sent last on an ordered stream, so anything the refused calls had let out
    // would have arrived before it and would show up in this comparison.
    EXPECT_EQ(s.keys(1), (std::vector<Sent>{{0x61, 0, 1}}));
    EXPECT_EQ(s.peer.count(rfb::QEMU_CLIENT_MESSAGE), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScancodesRefused,
                         ::testing::Values(RefusalCase{"announced_not_acknowledged",
                                                       VNC_FEATURE_QEMU_KEYS, false},
                                           RefusalCase{"not_announced", 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// This client announces only desktop resize, so the acknowledgement rectangle is an encoding it
// never offered. The connect itself succeeds and the error follows when the update is read, hence
// the wait for the status.
TEST(QemuKeyEvent, AcknowledgementNotAnnouncedEndsTheConnectionAsBefore) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    peer.send(key_ack());
    vt::ClientPtr c = vt::make_client();
    ASSERT_EQ(vnc_set_features(c.get(), VNC_FEATURE_DESKTOP_RESIZE), 0);
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    ASSERT_TRUE(vt::wait_status(c.get(), VNC_STATUS_ERROR));
    EXPECT_EQ(vt::client_error(c.get()), "Unsupported encoding -258 from server");
}

// --- Typing and combinations through the table
// ----------------------------------------------------

struct TypingCase {
    const char *name;
    bool scancodes;  // scancode typing on
    const char *text;
    std::vector<Sent> sent;
};

class ScancodeTyping : public ::testing::TestWithParam<TypingCase> {};

TEST_P(ScancodeTyping, SendsTheTablesKeysWithShiftAroundThoseThatNeedIt) {
    const TypingCase &tc = GetParam();
    Session s;
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(vnc_set_scancode_typing(s.c(), tc.scancodes ? 1 : 0), 0);
    // Success is any non-negative result here, not just 0.
    ASSERT_GE(vnc_type_text(s.c(), tc.text), 0) << vnc_last_error();
    EXPECT_EQ(s.keys(tc.sent.size()), tc.sent);
    EXPECT_TRUE(vt::held_keys(s.c()).empty());
}

// Control characters map to their function keys, '\n' to Return (0xFF0D) for one. A character
// without a scancode goes by keysym: U+00E9 is 0xE9 itself, while U+20AC becomes 0x01000000 +
// 0x20AC = 0x010020AC. With scancode typing off, 'A' goes without Shift, since its keysym already
// carries the case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScancodeTyping,
    ::testing::Values(
        TypingCase{"letters", true, "az", join({tap('a', 0x1E), tap('z', 0x2C)})},
        TypingCase{"capital_with_shift", true, "Q", shifted('Q', 0x10)},
        TypingCase{"digits", true, "10", join({tap('1', 0x02), tap('0', 0x0B)})},
        TypingCase{
            "shifted_punctuation", true, "!@~?",
            join({shifted('!', 0x02), shifted('@', 0x03), shifted('~', 0x29), shifted('?', 0x35)})},
        TypingCase{"plain_punctuation", true, "-=[]\\;',./`",
                   join({tap('-', 0x0C), tap('=', 0x0D), tap('[', 0x1A), tap(']', 0x1B),
                         tap('\\', 0x2B), tap(';', 0x27), tap('\'', 0x28), tap(',', 0x33),
                         tap('.', 0x34), tap('/', 0x35), tap('`', 0x29)})},
        TypingCase{"space_tab_return_backspace", true, " \t\n\b",
                   join({tap(' ', 0x39), tap(0xFF09, 0x0F), tap(0xFF0D, 0x1C), tap(0xFF08, 0x0E)})},
        // No key on the US layout: a KeyEvent, as the protocol asks.
        TypingCase{"no_scancode_falls_back_to_keysyms", true, "a\xC3\xA9\xE2\x82\xAC",
                   join({tap('a', 0x1E), tap(0xE9, 0), tap(0x010020AC, 0)})},
        TypingCase{"scancode_typing_off_sends_keysyms", false, "A!",
                   join({tap('A', 0), tap('!', 0)})}),
    [](const auto &info) { return std::string(info.param.name); });

struct ComboCase {
    const char *name;
    const char *combo;
    std::vector<Sent> sent;
};

class ScancodeCombo : public ::testing::TestWithParam<ComboCase> {};

TEST_P(ScancodeCombo, PressesInOrderAndReleasesInReverse) {
    const ComboCase &cc = GetParam();
    Session s;
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(vnc_set_scancode_typing(s.c(), 1), 0);
    ASSERT_EQ(vnc_send_key_combo(s.c(), cc.combo), 0) << vnc_last_error();
    EXPECT_EQ(s.keys(cc.sent.size()), cc.sent);
    EXPECT_TRUE(vt::held_keys(s.c()).empty());
}

// Only keysym and scancode of each entry count; its down value is replaced. Ctrl and b give Ctrl
// down, b down, b up, Ctrl up.
std::vector<Sent> chord(std::vector<Sent> keys) {
    std::vector<Sent> out;
    for (Sent k : keys) out.push_back({k.keysym, k.scancode, 1});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        out.push_back({it->keysym, it->scancode, 0});
    return out;
}

// Shift is added only where the combination lacks it: "shift-a" sends one Shift and the keysym
// 'A', while "ctrl+!" gets a Shift between Ctrl and '!'. Meta has no scancode, so it goes as a
// KeyEvent while the 'a' in the same combination keeps its scancode.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScancodeCombo,
    ::testing::Values(
        ComboCase{"ctrl_b", "ctrl+b", chord({{0xFFE3, 0x1D, 1}, {'b', 0x30, 1}})},
        ComboCase{"ctrl_alt_delete_extended", "ctrl-alt-del",
                  chord({{0xFFE3, 0x1D, 1}, {0xFFE9, 0x38, 1}, {0xFFFF, 0xD3, 1}})},
        ComboCase{"shift_a_no_second_shift", "shift-a", chord({{0xFFE1, 0x2A, 1}, {'A', 0x1E, 1}})},
        ComboCase{"shifted_key_gets_shift", "ctrl+!",
                  chord({{0xFFE3, 0x1D, 1}, {0xFFE1, 0x2A, 1}, {'!', 0x02, 1}})},
        ComboCase{"right_control_and_arrow", "Control_R+Right",
                  chord({{0xFFE4, 0x9D, 1}, {0xFF53, 0xCD, 1}})},
        ComboCase{"super_and_altgr", "super+altgr+F12",
                  chord({{0xFFEB, 0xDB, 1}, {0xFE03, 0xB8, 1}, {0xFFC9, 0x58, 1}})},
        ComboCase{"pause", "Pause", chord({{0xFF13, 0xC6, 1}})},
        ComboCase{"keypad_enter", "KP_Enter", chord({{0xFF8D, 0x9C, 1}})},
        ComboCase{"meta_has_no_key", "meta+a", chord({{0xFFE7, 0, 1}, {'a', 0x1E, 1}})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QemuKeyEvent, ReleaseAllSendsEachKeyInTheFormItWasPressed) {
    Session s;
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(vnc_send_key_scancode(s.c(), 0xFFE1, 0x2A, 1), 0);  // Shift, as a scancode
    ASSERT_EQ(vnc_send_key_scancode(s.c(), '!', 0x02, 1), 0);     // its key, as '!'
    ASSERT_EQ(vnc_send_key(s.c(), 'x', 1), 0);                    // a KeyEvent
    ASSERT_EQ(vnc_send_key_scancode(s.c(), 0xFF52, 0xC8, 1), 0);
    // The same scancode again with another keysym is still one held key.
    ASSERT_EQ(vnc_send_key_scancode(s.c(), '1', 0x02, 1), 0);
    // Up is released by hand, so it must not be among the releases below.
    ASSERT_EQ(vnc_send_key_scancode(s.c(), 0xFF52, 0xC8, 0), 0);
    EXPECT_EQ(vnc_release_all_keys(s.c()), 3);
    // Six messages went out before the release, so the last three of nine are its own. Scancode
    // 0x02 is released with '!', the keysym of its first press, although '1' was sent for it
    // later. Shift was pressed first but goes last, so that no other key is still down without it.
    const std::vector<Sent> releases = {{'!', 0x02, 0}, {'x', 0, 0}, {0xFFE1, 0x2A, 0}};
    EXPECT_EQ(s.keys(9, 6), releases) << "ordinary keys first, modifiers last";
    EXPECT_TRUE(vt::held_keys(s.c()).empty());
}

// --- The table
// ------------------------------------------------------------------------------------

struct TableCase {
    uint32_t keysym;
    int32_t scancode;
    int shift;
};

// Besides plain keys this covers keysyms that share a scancode, such as 0xFFAE and 0xFF9F on 0x53,
// keys that differ only by Shift, such as 0xFF09 and 0xFE20 on 0x0F, and extended keys, whose code
// is the base key's plus 0x80: '/' is 0x35 and the keypad's 0xFFAF is 0xB5.
TEST(ScancodeTable, KeysOfTheUsLayout) {
    const TableCase cases[] = {
        {'a', 0x1E, 0},    {'A', 0x1E, 1},        {'m', 0x32, 0},        {'Z', 0x2C, 1},
        {'1', 0x02, 0},    {'9', 0x0A, 0},        {'0', 0x0B, 0},        {'(', 0x0A, 1},
        {'_', 0x0C, 1},    {'+', 0x0D, 1},        {'{', 0x1A, 1},        {'|', 0x2B, 1},
        {':', 0x27, 1},    {'"', 0x28, 1},        {'<', 0x33, 1},        {'>', 0x34, 1},
        {' ', 0x39, 0},    {0xFF1B, 0x01, 0},     {0xFF0D, 0x1C, 0},     {0xFF08, 0x0E, 0},
        {0xFF09, 0x0F, 0}, {0xFE20, 0x0F, 1},     {0xFFBE, 0x3B, 0},     {0xFFC7, 0x44, 0},
        {0xFFC8, 0x57, 0}, {0xFFC9, 0x58, 0},     {0xFF51, 0xCB, 0},     {0xFF52, 0xC8, 0},
        {0xFF54, 0xD0, 0}, {0xFF50, 0xC7, 0},     {0xFF57, 0xCF, 0},     {0xFF55, 0xC9, 0},
        {0xFF56, 0xD1, 0}, {0xFF63, 0xD2, 0},     {0xFFFF, 0xD3, 0},     {0xFFE1, 0x2A, 0},
        {0xFFE2, 0x36, 0}, {0xFFE3, 0x1D, 0},     {0xFFEA, 0xB8, 0},     {0xFFEC, 0xDC, 0},
        {0xFF67, 0xDD, 0}, {0xFFE5, 0x3A, 0},     {0xFF7F, 0x45, 0},     {0xFF14, 0x46, 0},
        {0xFF61, 0x54, 0}, {0xFF13, 0xC6, 0},     {0xFFB0, 0x52, 0},     {0xFFB5, 0x4C, 0},
        {0xFFB9, 0x49, 0}, {0xFFAF, 0xB5, 0},     {0xFFAA, 0x37, 0},     {0xFFAE, 0x53, 0},
        {0xFF9F, 0x53, 0}, {0x1008FF12, 0xA0, 0}, {0x1008FF13, 0xB0, 0},
    };
    for (const TableCase &tc : cases) {
        // Neither 0 nor 1, so a lookup that failed to write shift would be noticed.
        int shift = -1;
        EXPECT_EQ(vnc_scancode_from_keysym(tc.keysym, &shift), tc.scancode)
            << std::hex << tc.keysym;
        EXPECT_EQ(shift, tc.shift) << std::hex << tc.keysym;
    }
    // The shift result is optional: a null pointer is accepted.
    EXPECT_EQ(vnc_scancode_from_keysym('a', nullptr), 0x1E);
}

TEST(ScancodeTable, KeysymsWithoutAKey) {
    // 0x1F and 0x7F lie just outside the printable range 0x20 to 0x7E, and 0xFFE7 is the Meta
    // keysym that combinations send as a plain KeyEvent.
    for (uint32_t keysym : {0u, 0x1Fu, 0x7Fu, 0xE9u, 0x010020ACu, 0xFFE7u, 0xFFFFFFFFu}) {
        // A failed lookup must leave the caller's value alone, so it starts as one that no
        // successful lookup gives.
        int shift = 7;
        EXPECT_EQ(vnc_scancode_from_keysym(keysym, &shift), -1) << std::hex << keysym;
        EXPECT_EQ(shift, 7);
    }
    vnc_scancode_from_keysym(0x20AC, nullptr);
    EXPECT_STREQ(vnc_last_error(), "No scancode for keysym 0x20ac");
}

// Every character that can be typed on the layout has a key, and no two characters of one key
// disagree about Shift.
TEST(ScancodeTable, EveryPrintableAsciiCharacterHasAKey) {
    for (uint32_t c = 0x20; c <= 0x7E; ++c) {
        // Greater than 0 rules out both the -1 of a missing key and 0, which is not a valid
        // scancode.
        int shift = -1;
        EXPECT_GT(vnc_scancode_from_keysym(c, &shift), 0) << static_cast<char>(c);
    }
    int lower = -1, upper = -1;
    for (uint32_t c = 'a'; c <= 'z'; ++c) {
        // Upper case lies 32 below lower case in ASCII ('a' 97, 'A' 65), so each pair must share
        // one scancode and differ only in Shift.
        EXPECT_EQ(vnc_scancode_from_keysym(c, &lower), vnc_scancode_from_keysym(c - 32, &upper));
        EXPECT_EQ(lower, 0);
        EXPECT_EQ(upper, 1);
    }
}

}  // namespace
