// Key names and combinations: names through libxkbcommon and the short aliases, the order of
// presses and releases on the wire, the upper-case keysym under Shift, and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_probe.h"

namespace {

namespace rfb = vt::rfb;

struct name_case {
    const char *name;
    // Signed because the lookup returns -1 for an unknown name; the keysyms listed here all fit.
    int32_t keysym;
};

TEST(KeysymNames, XNamesAliasesCharactersAndHex) {
    // Names and aliases match in any case, so page_down equals Page_Down, but single letters keep
    // theirs: a is 0x61 and A is 0x41. A single UTF-8 character gives the keysym that typing it
    // would, and 0x introduces a keysym in hexadecimal.
    const name_case cases[] = {
        {"Page_Down", 0xFF56},
        {"KP_Enter", 0xFF8D},
        {"XF86AudioMute", 0x1008FF12},
        {"page_down", 0xFF56},
        {"Return", 0xFF0D},
        {"enter", 0xFF0D},
        {"ENTER", 0xFF0D},
        {"esc", 0xFF1B},
        {"del", 0xFFFF},
        {"pgdn", 0xFF56},
        {"pgup", 0xFF55},
        {"ctrl", 0xFFE3},
        {"alt", 0xFFE9},
        {"super", 0xFFEB},
        {"win", 0xFFEB},
        {"altgr", 0xFE03},
        {"shift", 0xFFE1},
        {"F1", 0xFFBE},
        {"f12", 0xFFC9},
        {"F35", 0xFFE0},
        {"a", 0x61},
        {"A", 0x41},
        {"-", 0x2D},
        {"+", 0x2B},
        {"\xC3\xA9", 0xE9},
        {"\xE2\x82\xAC", 0x20AC + 0x01000000},
        {"0xff0d", 0xFF0D},
        {"0x1008FF12", 0x1008FF12},
        {"space", 0x20},
        {"minus", 0x2D},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vnc_keysym_from_name(c.name), c.keysym) << vnc_last_error();
    }
}

TEST(KeysymNames, UnknownNamesFailWithAText) {
    // F35 is the last function key accepted, so f36 is refused here. A control character or a
    // broken UTF-8 sequence is no key name either.
    for (const char *name : {"", "bogus", "f36", "0xZZ", "\x01", "ab\xFF"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(vnc_keysym_from_name(name), -1);
        EXPECT_NE(std::string(vnc_last_error()).find("unknown key"), std::string::npos)
            << vnc_last_error();
    }
    EXPECT_EQ(vnc_keysym_from_name(nullptr), -1);
}

TEST(KeyCombos, ChecksWithoutAClientAndRefusesBadCombinations) {
    // Each part but the last must be a modifier, and no part may be empty. That is why enter-ctrl
    // fails though both names are known, and why ctrl--a fails on the gap between its dashes.
    const std::pair<const char *, const char *> refused[] = {
        {"", "empty key name"},
        {"ctrl+", "empty key name"},
        {"ctrl--a", "empty key name"},
        {"ctrl-bogus", "unknown key 'bogus' in 'ctrl-bogus'"},
        {"a-b", "'a' in 'a-b' is not a modifier"},
        {"enter-ctrl", "'enter' in 'enter-ctrl' is not a modifier"},
        {"capslock-a", "is not a modifier"},
    };
    for (const auto &[combo, part] : refused) {
        SCOPED_TRACE(combo);
        EXPECT_EQ(vnc_send_key_combo(nullptr, combo), -1);
        EXPECT_NE(std::string(vnc_last_error()).find(part), std::string::npos) << vnc_last_error();
    }
    // With a null client a combination is only checked, and 0 means it is valid. A separator
    // character may itself be the last key, as in ctrl+-, and a modifier may stand alone.
    for (const char *combo : {"ctrl-alt-del", "ctrl+-", "Control_R+Shift_L+Page_Up", "shift"})
        EXPECT_EQ(vnc_send_key_combo(nullptr, combo), 0) << combo << ": " << vnc_last_error();
}

struct combo_case {
    const char *combo;
    std::vector<std::pair<uint32_t, int>> events;  // keysym, down
};

TEST(KeyCombos, PressInOrderReleaseInReverseAndShiftGivesUpperCase) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    vt::ClientPtr client = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, client.get()));
    const uint32_t ctrl = 0xFFE3, alt = 0xFFE9, shift = 0xFFE1, del = 0xFFFF;
    // Shift changes the keysym of a letter only: a is sent as A, but 1 stays 1 and does not become
    // the symbol a keyboard layout would give. Without Shift, t stays lower case.
    const combo_case cases[] = {
        {"ctrl-alt-del", {{ctrl, 1}, {alt, 1}, {del, 1}, {del, 0}, {alt, 0}, {ctrl, 0}}},
        {"shift-a", {{shift, 1}, {'A', 1}, {'A', 0}, {shift, 0}}},
        {"ctrl+shift+t", {{ctrl, 1}, {shift, 1}, {'T', 1}, {'T', 0}, {shift, 0}, {ctrl, 0}}},
        {"ctrl+t", {{ctrl, 1}, {'t', 1}, {'t', 0}, {ctrl, 0}}},
        {"shift-\xC3\xA9", {{shift, 1}, {0xC9, 1}, {0xC9, 0}, {shift, 0}}},  // é to É
        {"shift-1", {{shift, 1}, {'1', 1}, {'1', 0}, {shift, 0}}},
        {"ctrl+-", {{ctrl, 1}, {'-', 1}, {'-', 0}, {ctrl, 0}}},
        {"KP_Enter", {{0xFF8D, 1}, {0xFF8D, 0}}},
    };
    size_t seen = 0;
    for (const combo_case &c : cases) {
        SCOPED_TRACE(c.combo);
        ASSERT_EQ(vnc_send_key_combo(client.get(), c.combo), 0) << vnc_last_error();
        // A running total over all cases, as they share one connection. For the second case it is
        // 6 + 4 = 10, so reading starts at index 6, and running to the end of the record exposes
        // surplus events.
        seen += c.events.size();
        ASSERT_TRUE(peer.wait_for_count(rfb::KEY_EVENT, seen));
        auto msgs = peer.messages_of(rfb::KEY_EVENT);
        std::vector<std::pair<uint32_t, int>> got;
        for (size_t i = seen - c.events.size(); i < msgs.size(); ++i) {
            rfb::KeyEvent e = rfb::key_event(msgs[i].bytes);
            got.emplace_back(e.keysym, e.down);
        }
        EXPECT_EQ(got, c.events);
    }
    // A refused combination sends nothing.
    EXPECT_EQ(vnc_send_key_combo(client.get(), "ctrl-bogus"), -1);
    EXPECT_EQ(vnc_release_all_keys(client.get()), 0);  // nothing was left held either
}

TEST(KeyCombos, FailWithoutAConnection) {
    vt::ClientPtr client = vt::make_client();
    // The combination is valid, so the failure comes from the missing connection; a null client
    // would have returned 0.
    EXPECT_EQ(vnc_send_key_combo(client.get(), "ctrl-c"), -1);
}

}  // namespace
