// The tool's parsers: server addresses, key combinations and the UTF-8/Latin-1 conversions.
#include <gtest/gtest.h>

#include "address.h"
#include "keys.h"
#include "text.h"

namespace {

struct address_case {
    const char *text;
    const char *host;  // nullptr: the text must be refused
    int port;
    const char *error_part;  // a piece of the message for refused texts
};

TEST(AddressParser, AcceptsEachFormAndRefusesMalformedOnes) {
    const address_case cases[] = {
        {"example.org", "example.org", 5900, nullptr},
        {"10.0.0.7:0", "10.0.0.7", 5900, nullptr},
        {"10.0.0.7:1", "10.0.0.7", 5901, nullptr},
        {"host:59635", "host", 65535, nullptr},
        {"host::5999", "host", 5999, nullptr},
        {"host::1", "host", 1, nullptr},
        {"host::65535", "host", 65535, nullptr},
        {"[::1]", "::1", 5900, nullptr},
        {"[::1]:2", "::1", 5902, nullptr},
        {"[::1]::6001", "::1", 6001, nullptr},
        {"[fe80::1%lo]::5900", "fe80::1%lo", 5900, nullptr},
        {"[2001:db8::7]:3", "2001:db8::7", 5903, nullptr},
        {"", nullptr, 0, "empty server address"},
        {"host:", nullptr, 0, "invalid display number ''"},
        {"host:x", nullptr, 0, "invalid display number 'x'"},
        {"host:59636", nullptr, 0, "invalid display number '59636'"},
        {"host:-1", nullptr, 0, "invalid display number '-1'"},
        {"host::", nullptr, 0, "invalid port ''"},
        {"host::0", nullptr, 0, "invalid port '0'"},
        {"host::65536", nullptr, 0, "invalid port '65536'"},
        {"host::99999999999", nullptr, 0, "invalid port"},
        {"host::+5", nullptr, 0, "invalid port '+5'"},
        {":1", nullptr, 0, "missing host name"},
        {"::1", nullptr, 0, "brackets"},
        {"fe80::1::5900", nullptr, 0, "too many ':'"},
        {"2001:db8::1", nullptr, 0, "too many ':'"},
        {"[::1", nullptr, 0, "missing ']'"},
        {"[::1]x", nullptr, 0, "unexpected text after ']'"},
        {"[::1]:", nullptr, 0, "invalid display number ''"},
        {"[]::5900", nullptr, 0, "not an IPv6 address"},
        {"[example.org]", nullptr, 0, "not an IPv6 address"},
    };
    for (const address_case &c : cases) {
        SCOPED_TRACE(c.text);
        tool::server_address a;
        std::string error;
        bool ok = tool::parse_address(c.text, a, error);
        if (c.host != nullptr) {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.port, c.port);
        } else {
            ASSERT_FALSE(ok);
            EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        }
    }
}

TEST(AddressParser, FormatsBackIntoAnAddressItParses) {
    for (const char *text : {"host:3", "[::1]:1", "[2001:db8::7]::443"}) {
        tool::server_address a, again;
        std::string error;
        ASSERT_TRUE(tool::parse_address(text, a, error)) << error;
        ASSERT_TRUE(tool::parse_address(tool::format_address(a), again, error)) << error;
        EXPECT_EQ(again.host, a.host);
        EXPECT_EQ(again.port, a.port);
    }
    EXPECT_EQ(tool::format_address({"::1", 5901}), "[::1]::5901");
}

struct combo_case {
    const char *text;
    std::vector<uint32_t> modifiers;
    uint32_t key;
};

TEST(KeyCombos, MapNamesToKeysyms) {
    const combo_case cases[] = {
        {"ctrl-alt-del", {0xFFE3, 0xFFE9}, 0xFFFF},
        {"ctrl+shift+t", {0xFFE3, 0xFFE1}, 0x74},
        {"shift-a", {0xFFE1}, 0x61},
        {"Shift-A", {0xFFE1}, 0x41},
        {"enter", {}, 0xFF0D},
        {"Return", {}, 0xFF0D},
        {"f1", {}, 0xFFBE},
        {"F12", {}, 0xFFC9},
        {"alt-f4", {0xFFE9}, 0xFFC1},
        {"super-l", {0xFFEB}, 0x6C},
        {"altgr-e", {0xFE03}, 0x65},
        {"esc", {}, 0xFF1B},
        {"ctrl+-", {0xFFE3}, 0x2D},
        {"ctrl-+", {0xFFE3}, 0x2B},
        {"-", {}, 0x2D},
        {"é", {}, 0xE9},
        {"€", {}, 0x010020AC},
        {"0xff0d", {}, 0xFF0D},
        {"shift", {}, 0xFFE1},
        {"ctrl-shift", {0xFFE3}, 0xFFE1},
    };
    for (const combo_case &c : cases) {
        SCOPED_TRACE(c.text);
        tool::key_combo combo;
        std::string error;
        ASSERT_TRUE(tool::parse_key_combo(c.text, combo, error)) << error;
        EXPECT_EQ(combo.modifiers, c.modifiers);
        EXPECT_EQ(combo.key, c.key);
    }
}

TEST(KeyCombos, RefuseUnknownOrMisplacedNames) {
    const std::pair<const char *, const char *> cases[] = {
        {"", "empty key name"},
        {"ctrl+", "empty key name"},
        {"ctrl--a", "empty key name"},
        {"ctrl-bogus", "unknown key 'bogus'"},
        {"f0", "unknown key 'f0'"},
        {"f36", "unknown key 'f36'"},
        {"a-b", "'a' in 'a-b' is not a modifier"},
        {"enter-ctrl", "'enter' in 'enter-ctrl' is not a modifier"},
        {"0xZZ", "unknown key"},
        {"\x01", "unknown key"},
    };
    for (const auto &[text, part] : cases) {
        SCOPED_TRACE(text);
        tool::key_combo combo;
        std::string error;
        ASSERT_FALSE(tool::parse_key_combo(text, combo, error));
        EXPECT_NE(error.find(part), std::string::npos) << error;
    }
}

TEST(KeyCombos, PressModifiersFirstAndReleaseThemLast) {
    tool::key_combo combo;
    std::string error;
    ASSERT_TRUE(tool::parse_key_combo("ctrl-alt-del", combo, error));
    std::vector<std::pair<uint32_t, bool>> got;
    for (const tool::key_event &e : tool::combo_events(combo)) got.emplace_back(e.keysym, e.down);
    const std::vector<std::pair<uint32_t, bool>> want = {
        {0xFFE3, true},  {0xFFE9, true},  {0xFFFF, true},
        {0xFFFF, false}, {0xFFE9, false}, {0xFFE3, false},
    };
    EXPECT_EQ(got, want);
}

TEST(Latin1, ConvertsUtf8BothWays) {
    std::string latin1, error;
    ASSERT_TRUE(tool::utf8_to_latin1("caf\xC3\xA9 \xC2\xA0\xC3\xBF!", latin1, error)) << error;
    EXPECT_EQ(latin1, "caf\xE9 \xA0\xFF!");
    EXPECT_EQ(tool::latin1_to_utf8(latin1), "caf\xC3\xA9 \xC2\xA0\xC3\xBF!");
    EXPECT_EQ(tool::latin1_to_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
    ASSERT_TRUE(tool::utf8_to_latin1("", latin1, error));
    EXPECT_EQ(latin1, "");
}

TEST(Latin1, RefusesCharactersOutsideLatin1AndInvalidUtf8) {
    const std::pair<const char *, const char *> cases[] = {
        {"price: 5\xE2\x82\xAC", "U+20AC"},        // euro sign
        {"\xF0\x9F\x98\x80", "U+1F600"},           // emoji
        {"\xC4\x80", "U+0100"},                    // first code point past Latin-1
        {"ab\xFF", "not valid UTF-8 (byte 3)"},    // stray byte
        {"a\xC3", "not valid UTF-8 (byte 2)"},     // cut short
        {"\xC0\x80", "not valid UTF-8 (byte 1)"},  // overlong NUL
        {"\xED\xA0\x80", "not valid UTF-8"},       // surrogate
    };
    for (const auto &[text, part] : cases) {
        SCOPED_TRACE(text);
        std::string latin1 = "unchanged", error;
        ASSERT_FALSE(tool::utf8_to_latin1(text, latin1, error));
        EXPECT_NE(error.find(part), std::string::npos) << error;
        EXPECT_EQ(latin1, "unchanged");
    }
}

TEST(Utf8, SplitsTextIntoCharactersAndKeepsStrayBytesApart) {
    std::vector<std::string_view> want = {"a",    "\xC3\xA9",         "\xE2\x82\xAC",
                                          "\xFF", "\xF0\x9F\x98\x80", "\xC3"};
    EXPECT_EQ(tool::split_characters("a\xC3\xA9\xE2\x82\xAC\xFF\xF0\x9F\x98\x80\xC3"), want);
}

}  // namespace
