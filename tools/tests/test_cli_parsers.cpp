// The tool's parsers: server addresses, step lines, escapes, the stored-password format and the
// UTF-8/Latin-1 conversions.
#include <gtest/gtest.h>

#include "address.h"
#include "cli.h"
#include "password.h"
#include "steps.h"
#include "text.h"

namespace {

// One row of the address table. An accepted text uses host and port, a refused one only
// error_part.
struct address_case {
    const char *text;
    const char *host;  // nullptr: the text must be refused
    int port;
    const char *error_part;  // a piece of the message for refused texts
};

// One colon introduces a display number, which is added to 5900; two introduce the port itself. So
// display 59635 is the last valid one, at 65535, and 59636 is refused. An IPv6 address needs
// brackets, as its own colons would be ambiguous.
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
        // Names the row in any failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.text);
        tool::server_address a;
        std::string error;
        bool ok = tool::parse_address(c.text, a, error);
        if (c.host != nullptr) {
            // ASSERT leaves the whole test, so the host and port of a failed parse are never
            // compared.
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.port, c.port);
        } else {
            ASSERT_FALSE(ok);
            EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        }
    }
}

// Compares the parsed parts and not the texts, because formatting may choose another spelling:
// "[::1]:1" has port 5901 and comes back as "[::1]::5901".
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

// Besides a letter, this covers both ends of the upper printable range: U+00A0 is C2 A0 in UTF-8
// and the single byte A0 in Latin-1, and U+00FF is C3 BF and FF.
TEST(Latin1, ConvertsUtf8BothWays) {
    std::string latin1, error;
    ASSERT_TRUE(tool::utf8_to_latin1("caf\xC3\xA9 \xC2\xA0\xC3\xBF!", latin1, error)) << error;
    EXPECT_EQ(latin1, "caf\xE9 \xA0\xFF!");
    EXPECT_EQ(tool::latin1_to_utf8(latin1), "caf\xC3\xA9 \xC2\xA0\xC3\xBF!");
    // The length is given because a string built from the bare literal would end at the NUL.
    EXPECT_EQ(tool::latin1_to_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
    ASSERT_TRUE(tool::utf8_to_latin1("", latin1, error));
    EXPECT_EQ(latin1, "");
}

// Valid characters past U+00FF are reported by code point, malformed bytes by their position
// counted from 1: in "ab\xFF" the stray byte is the third.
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
        // Filled beforehand to show that a refused conversion leaves the caller's output alone.
        std::string latin1 = "unchanged", error;
        ASSERT_FALSE(tool::utf8_to_latin1(text, latin1, error));
        EXPECT_NE(error.find(part), std::string::npos) << error;
        EXPECT_EQ(latin1, "unchanged");
    }
}

// 0xFF can never start a character, and the final 0xC3 lacks its second byte. Each becomes a piece
// of its own, so no input byte is lost.
TEST(Utf8, SplitsTextIntoCharactersAndKeepsStrayBytesApart) {
    std::vector<std::string_view> want = {"a",    "\xC3\xA9",         "\xE2\x82\xAC",
                                          "\xFF", "\xF0\x9F\x98\x80", "\xC3"};
    EXPECT_EQ(tool::split_characters("a\xC3\xA9\xE2\x82\xAC\xFF\xF0\x9F\x98\x80\xC3"), want);
}

// The C++ literals double each backslash, so "\\n" is the two characters a user types. \x takes
// two hex digits.
TEST(Escapes, DecodeTheKnownOnesAndRefuseTheRest) {
    const std::pair<const char *, const char *> decoded[] = {
        {"w01\\n", "w01\n"},        {"a\\tb\\r", "a\tb\r"},           {"\\e:q", "\x1B:q"},
        {"C:\\\\temp", "C:\\temp"}, {"say \\\"hi\\\"", "say \"hi\""}, {"\\x41\\x7f", "A\x7F"},
        {"plain", "plain"},
    };
    for (const auto &[in, want] : decoded) {
        std::string out, error;
        ASSERT_TRUE(tool::decode_escapes(in, out, error)) << in << ": " << error;
        EXPECT_EQ(out, want);
    }
    // An unknown letter, a backslash with nothing after it, and \x with a single digit.
    for (const char *in : {"C:\\Users", "end\\", "\\x4"}) {
        std::string out, error;
        EXPECT_FALSE(tool::decode_escapes(in, out, error)) << in;
        // The message has to show a backslash, so that the user can find the escape it is about.
        EXPECT_NE(error.find("\\"), std::string::npos) << error;
    }
}

TEST(Typing, ReturnEscapeAndDeleteGetKeysOfTheirOwn) {
    // The literal is split after \x7F because a hex escape takes in every hex digit that follows,
    // and the d would become part of it.
    auto pieces = tool::typing_pieces(
        "ab\rc\x1B\x7F"
        "d\n",
        false);
    // The three special keys cut the text into "ab", Return, "c", Escape, Delete and "d\n".
    ASSERT_EQ(pieces.size(), 6u);
    EXPECT_EQ(pieces[0].text, "ab");
    EXPECT_EQ(pieces[1].keysym, 0xFF0Du);
    EXPECT_EQ(pieces[2].text, "c");
    EXPECT_EQ(pieces[3].keysym, 0xFF1Bu);
    EXPECT_EQ(pieces[4].keysym, 0xFFFFu);
    EXPECT_EQ(pieces[5].text, "d\n");  // the library types a line feed as Return
    // The second character has two bytes but is one piece; splitting by bytes would give three.
    EXPECT_EQ(tool::typing_pieces("a\xC3\xA9", true).size(), 2u);
}

TEST(StepLines, SplitOnBlanksWithQuotesGrouping) {
    using words = std::vector<std::string>;
    EXPECT_EQ(tool::split_step_line("click 10 20"), (words{"click", "10", "20"}));
    // Blanks around words vanish, while those inside the quotes are kept exactly.
    EXPECT_EQ(tool::split_step_line("  type 'a  b'  "), (words{"type", "a  b"}));
    // Only the outer quotes go; the backslashes stay in the word for parse_step to decode.
    EXPECT_EQ(tool::split_step_line("type \"say \\\"hi\\\"\\n\""),
              (words{"type", "say \\\"hi\\\"\\n"}));
    EXPECT_EQ(tool::split_step_line("type ''"), (words{"type", ""}));
    // An open quote is an error and does not silently run to the end of the line.
    EXPECT_THROW(tool::split_step_line("type 'open"), tool::failure);
}

TEST(StepLines, ParseEachStepAndRefuseBadOnes) {
    // Splitting leaves the backslash and n as they are, and parse_step turns them into a line
    // feed.
    tool::step s = tool::parse_step(tool::split_step_line("type 'x\\ny'"));
    EXPECT_EQ(s.text, "x\ny");
    // The option words stand after the region, which shows that positional arguments are told
    // apart from options and their values.
    s = tool::parse_step(
        tool::split_step_line("wait-stable 2 0,0,10,10 --ignore 1,1,2,2 --timeout 5"));
    EXPECT_EQ(s.seconds, 2);
    ASSERT_TRUE(s.area && s.timeout_s);
    EXPECT_EQ(s.area->w, 10);
    EXPECT_EQ(*s.timeout_s, 5);
    ASSERT_EQ(s.ignore.size(), 1u);
    s = tool::parse_step(tool::split_step_line("click 1 2 right"));
    EXPECT_EQ(s.button, 3);
    s = tool::parse_step(tool::split_step_line("scroll up 3"));
    EXPECT_TRUE(s.up);
    EXPECT_EQ(s.count, 3);
    // Each line is paired with a part of the message it must cause. The errors come from different
    // stages: the lookup of the step, the options, the number of arguments and the conversion of
    // values.
    const std::pair<const char *, const char *> refused[] = {
        {"paint 1", "unknown step 'paint'"},
        {"click 1", "missing arguments"},
        {"move 1 2 3", "unexpected argument '3'"},
        {"scroll sideways", "scroll wants 'up' or 'down'"},
        {"key ctrl-bogus", "unknown key 'bogus'"},
        {"keydown nokey", "unknown key 'nokey'"},
        {"wait-change --speed 2", "unknown option --speed"},
        {"wait-image x.png --tolerance", "option --tolerance needs a value"},
        {"wait-image x.png --tolerance 300", "invalid tolerance '300'"},
        {"screenshot shot.jpg", "only PNG is written"},
        {"clipboard-set 5\xE2\x82\xAC", "outside Latin-1"},
        {"type 'C:\\Users'", "unknown escape"},
        {"sleep soon", "invalid number of seconds 'soon'"},
        {"screenshot a.png --cursor=yes", "option --cursor takes no value"},
        {"wait-image a.png --cursor", "unknown option --cursor"},
    };
    for (const auto &[line, part] : refused) {
        SCOPED_TRACE(line);
        // A try block instead of EXPECT_THROW, because the exit code and the message are both
        // examined. Without ADD_FAILURE an accepted line would pass unnoticed.
        try {
            tool::parse_step(tool::split_step_line(line));
            ADD_FAILURE() << "accepted";
        } catch (const tool::failure &f) {
            EXPECT_EQ(f.code, tool::EXIT_USAGE);
            EXPECT_NE(std::string(f.what()).find(part), std::string::npos) << f.what();
        }
    }
}

// A session asks for the pointer's shape apart when it takes screenshots, unless one of them
// wants the pointer in before any step has put the pointer somewhere: only the server knows
// where it is then, and it draws it only when the shape is not asked for.
TEST(StepLines, ScreenshotsChooseWhetherTheShapeIsAskedFor) {
    // In the fifth row the click comes before the screenshot that wants the pointer, so the shape
    // is still asked for. In the sixth the first screenshot settles the matter, and the later move
    // does not bring the request back. mousedown counts as a pointer step although it names no
    // position.
    const std::pair<std::vector<const char *>, int32_t> cases[] = {
        {{"type a", "key enter"}, 0},
        {{"screenshot a.png"}, VNC_FEATURE_CURSOR},
        {{"screenshot a.png 0,0,5,5 --cursor"}, 0},
        {{"move 5 5", "screenshot a.png --cursor"}, VNC_FEATURE_CURSOR},
        {{"screenshot a.png", "click 1 1", "screenshot b.png --cursor"}, VNC_FEATURE_CURSOR},
        {{"screenshot a.png --cursor", "move 1 1", "screenshot b.png"}, 0},
        {{"mousedown 1", "screenshot a.png --cursor"}, VNC_FEATURE_CURSOR},
    };
    for (const auto &[lines, features] : cases) {
        std::vector<tool::step> steps;
        // Collects the lines so that a failing row can be recognised by its steps.
        std::string script;
        for (const char *line : lines) {
            steps.push_back(tool::parse_step(tool::split_step_line(line)));
            script += std::string(line) + "; ";
        }
        EXPECT_EQ(tool::features_for(steps), features) << script;
    }
    EXPECT_TRUE(tool::parse_step(tool::split_step_line("screenshot a.png --cursor")).paint_cursor);
    EXPECT_FALSE(tool::parse_step(tool::split_step_line("screenshot a.png")).paint_cursor);
}

TEST(PasswordFiles, ObfuscatedBytesAndPlainLines) {
    // The bytes that `echo s3cret | vncpasswd -f` wrote.
    const std::string stored = tool::obfuscate_password("s3cret");
    EXPECT_EQ(stored, std::string("\xE1\x43\x12\x99\xB1\x76\x60\x9D", 8));
    EXPECT_EQ(tool::password_from_file_bytes(stored), "s3cret");
    // Eight characters are the longest password that the format keeps whole; the next check shows
    // a longer one cut to its first eight.
    EXPECT_EQ(tool::password_from_file_bytes(tool::obfuscate_password("12345678")), "12345678");
    EXPECT_EQ(tool::password_from_file_bytes(tool::obfuscate_password("longer than 8")),
              "longer t");
    // With two stored passwords one after the other, the first is taken and the second ignored.
    EXPECT_EQ(tool::password_from_file_bytes(stored + tool::obfuscate_password("view")), "s3cret");
    EXPECT_EQ(tool::password_from_file_bytes("s3cret\n"), "s3cret");
    // For a plain text file only the first line counts, and a carriage return before the line feed
    // is dropped too.
    EXPECT_EQ(tool::password_from_file_bytes("s3cret\r\nsecond line\n"), "s3cret");
    // As long as one stored password, so the length alone cannot decide which kind of file it is.
    EXPECT_EQ(tool::password_from_file_bytes("abcdefgh"), "abcdefgh");  // 8 bytes of text
    EXPECT_EQ(tool::password_from_file_bytes(""), "");
}

}  // namespace
