// The Extended Clipboard against a scripted server: caps both ways, notify -> request -> provide,
// UTF-8 byte for byte in both directions, the server's size limit, formats other than text
// declined, malformed messages ending the connection with a text, and the Latin-1 fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_probe.h"
#include "clipboard_bytes.h"

namespace {

using vt::Bytes;
namespace rfb = vt::rfb;

// Drives a real client against a scripted peer and compares the clipboard messages it sends, byte
// for byte or by their flags, with the texts and errors the API reports. Connected does the
// handshake, sends the server's caps and waits until the client has moved past them. A test then
// plays server messages or calls the client, and reads the result from the peer's record or
// through the getters. When caps are sent to a client with the feature, its reply is extended
// message 0, so answers to later steps start at index 1. Where silence is the expected result, a
// later message marks the point at which counting is valid.
constexpr uint32_t ALL_ACTIONS =
    rfb::CLIP_REQUEST | rfb::CLIP_PEEK | rfb::CLIP_NOTIFY | rfb::CLIP_PROVIDE;
// €uro 日本 ✓
const std::string UTF8_TEXT = "\xE2\x82\xACuro \xE6\x97\xA5\xE6\x9C\xAC \xE2\x9C\x93";

// The first call, with no buffer, returns the length without the NUL, hence the extra byte. If it
// returns -1, the buffer gets size 0, the second call fails too and the result is "<error>".
std::string utf8_of(vnc_client *c) {
    std::string buf(static_cast<size_t>(vnc_get_clipboard_utf8(c, nullptr, 0)) + 1, 'x');
    int n = vnc_get_clipboard_utf8(c, buf.data(), static_cast<int>(buf.size()));
    return n < 0 ? "<error>" : buf.substr(0, static_cast<size_t>(n));
}

// Sized like utf8_of but in Latin-1 bytes, so the lengths differ: the euro sign takes three bytes
// there and a single '?' here.
std::string latin1_of(vnc_client *c) {
    std::string buf(static_cast<size_t>(vnc_get_clipboard_text(c, nullptr, 0)) + 1, 'x');
    int n = vnc_get_clipboard_text(c, buf.data(), static_cast<int>(buf.size()));
    return buf.substr(0, static_cast<size_t>(n));
}

// How many extended messages a predicate sees (it runs under the peer's lock: no calls back).
size_t ext_count(const vt::PeerView &v) {
    size_t n = 0;
    for (const auto &m : v.messages)
        if (m.type == rfb::CLIENT_CUT_TEXT && rfb::is_ext_client_cut(m.bytes)) ++n;
    return n;
}

// Keeps the order of arrival, so an index stays valid as more messages come in.
std::vector<Bytes> ext_messages(const vt::ScriptedPeer &peer) {
    std::vector<Bytes> out;
    for (const auto &m : peer.messages_of(rfb::CLIENT_CUT_TEXT))
        if (rfb::is_ext_client_cut(m.bytes)) out.push_back(m.bytes);
    return out;
}

// A client that announced the extension, connected to a peer that sends caps (unless none) and
// then one update, so that the client knows where it stands.
struct Connected {
    // Members are destroyed in reverse order, so the client goes first, while the peer it is
    // connected to still exists.
    vt::ScriptedPeer peer;
    vt::ClientPtr c = vt::make_client();

    // The features have to be set before connecting, as they decide what the client announces. The
    // caps are scripted ahead of the update, so the second update request shows that the client
    // has already passed them.
    explicit Connected(const Bytes &caps, int32_t features = VNC_FEATURE_EXTENDED_CLIPBOARD) {
        vt::script_handshake(peer, {});
        if (!caps.empty()) peer.send(caps);
        peer.send(rfb::update_header(0));
        EXPECT_EQ(vnc_set_features(c.get(), features), 0);
        EXPECT_TRUE(vt::start_and_connect(peer, c.get())) << vt::global_error();
        EXPECT_TRUE(peer.wait_for_count(rfb::UPDATE_REQUEST, 2));
    }
    // Runs bytes from the server and waits for the client's n-th extended message.
    bool server_says(const Bytes &b, size_t then_messages) {
        peer.send(b);
        // The count runs from the start of the connection and includes the caps reply, so the
        // first answer to a server message is awaited with 2.
        return peer.wait_for([&](const vt::PeerView &v) { return ext_count(v) >= then_messages; });
    }
    // A pointer event after everything sent so far: once the peer has it, nothing else follows.
    void settle() {
        // Works once per connection: after a second call the wait for one pointer event would
        // already be met by the first.
        ASSERT_EQ(vnc_send_pointer(c.get(), 1, 1, 0), 0);
        ASSERT_TRUE(peer.wait_for_count(rfb::POINTER_EVENT, 1));
    }
};

// Caps carry one size for each format announced; here that is text alone, with 1 MiB accepted
// unasked.
const Bytes DEFAULT_CAPS = rfb::ext_caps(rfb::CLIP_TEXT | ALL_ACTIONS, {1 << 20});

TEST(ExtendedClipboard, CapsAreAnsweredWithTheClientsOwnAndTheFeatureIsReported) {
    Connected s(rfb::ext_caps(rfb::CLIP_TEXT | rfb::CLIP_RTF | rfb::CLIP_HTML | ALL_ACTIONS,
                              {1 << 20, 0, 0}));
    ASSERT_TRUE(s.peer.wait_for([&](const vt::PeerView &v) { return ext_count(v) >= 1; }));
    // Text only, with request, peek, notify and provide, and 8 MiB of unsolicited text.
    EXPECT_EQ(ext_messages(s.peer).at(0),
              (Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF8, 0x1F, 0, 0, 1, 0, 0x80, 0, 0}));
    EXPECT_EQ(vnc_get_server_features(s.c.get()), VNC_FEATURE_EXTENDED_CLIPBOARD);
}

TEST(ExtendedClipboard, NotifyIsFollowedByARequestAndTheProvidedTextIsStoredAsUtf8) {
    Connected s(DEFAULT_CAPS);
    const int32_t serial = vnc_get_clipboard_serial(s.c.get());
    // The notify offers text and HTML, but the request coming back names text alone. The 2 counts
    // the caps reply and that request.
    ASSERT_TRUE(s.server_says(rfb::ext_cut(rfb::CLIP_NOTIFY | rfb::CLIP_TEXT | rfb::CLIP_HTML), 2));
    EXPECT_EQ(ext_messages(s.peer).at(1), (Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 2, 0, 0, 1}));
    s.peer.send(rfb::ext_provide_text(UTF8_TEXT + "\r\nline 2\r\n" + std::string(1, '\0')));
    ASSERT_TRUE(vt::wait_until([&] { return vnc_get_clipboard_serial(s.c.get()) != serial; }));
    // CR LF has become LF and the closing NUL is not part of the stored text.
    EXPECT_EQ(utf8_of(s.c.get()), UTF8_TEXT + "\nline 2\n");
    // The Latin-1 getter reads the same text with '?' for what Latin-1 lacks.
    EXPECT_EQ(latin1_of(s.c.get()), "?uro ?? ?\nline 2\n");
}

TEST(ExtendedClipboard, ClientTextGoesAsNotifyAndProvideAndAnswersRequestsAndPeeks) {
    Connected s(DEFAULT_CAPS);
    // A length of -1 takes the text up to its NUL. The three messages awaited next are the caps
    // reply, the notify and the provide.
    EXPECT_EQ(vnc_send_clipboard_utf8(s.c.get(), (UTF8_TEXT + "\nend").c_str(), -1, 0), 0);
    ASSERT_TRUE(s.peer.wait_for([&](const vt::PeerView &v) { return ext_count(v) >= 3; }));
    auto msgs = ext_messages(s.peer);
    EXPECT_EQ(msgs[1], (Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 0x08, 0, 0, 1}));
    const Bytes &provide = msgs[2];
    EXPECT_EQ(rfb::ext_flags(provide), rfb::CLIP_PROVIDE | rfb::CLIP_TEXT);
    // Subtracting the field from 2^32 gives the payload size. The 8 bytes taken off the message
    // are the type, the padding and the length field itself.
    EXPECT_EQ(0x100000000LL - rfb::get32(provide, 4), static_cast<long long>(provide.size() - 8));
    // On the wire each LF is CR LF and a NUL closes the text; the size in front of the text counts
    // both.
    const std::string wire = UTF8_TEXT + "\r\nend" + std::string(1, '\0');
    EXPECT_EQ(rfb::ext_inflated(provide), rfb::sized(wire));
    // A request for text is answered with the same provide; one for other formats is not.
    ASSERT_TRUE(s.server_says(rfb::ext_cut(rfb::CLIP_REQUEST | rfb::CLIP_TEXT), 4));
    EXPECT_EQ(ext_messages(s.peer).at(3), provide);
    ASSERT_TRUE(s.server_says(rfb::ext_cut(rfb::CLIP_PEEK), 5));
    EXPECT_EQ(ext_messages(s.peer).at(4),
              (Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 0x08, 0, 0, 1}));
    s.peer.send(rfb::ext_cut(rfb::CLIP_REQUEST | rfb::CLIP_RTF | rfb::CLIP_HTML));
    s.peer.send(rfb::ext_caps(rfb::CLIP_TEXT | ALL_ACTIONS, {100}));  // answered: a marker
    ASSERT_TRUE(s.peer.wait_for([&](const vt::PeerView &v) { return ext_count(v) >= 6; }));
    // Had the request for RTF and HTML been answered, that answer would be the sixth message and
    // would lack the caps bit.
    EXPECT_EQ(rfb::ext_flags(ext_messages(s.peer).at(5)) & rfb::CLIP_CAPS, rfb::CLIP_CAPS);
}

// The size limit applies to the text as sent, not as passed in. Where the provide is withheld, the
// notify still goes out and the call still returns 0, since the server can ask for the text later.
TEST(ExtendedClipboard, TheServersSizeLimitDecidesBetweenProvideAndNotifyAlone) {
    struct Case {
        const char *name;
        uint32_t actions;
        uint32_t text_max;
        const char *text;
        int result;
        std::vector<uint32_t> sent;  // flags of the client's messages after its caps
    };
    const uint32_t NOTIFY = rfb::CLIP_NOTIFY | rfb::CLIP_TEXT;
    const uint32_t PROVIDE = rfb::CLIP_PROVIDE | rfb::CLIP_TEXT;
    // With a limit of 5, "abcd" and its NUL just fit. "abc\n" also has four characters, but
    // becomes a, b, c, CR, LF, NUL: 6 bytes, one too many.
    const Case cases[] = {
        {"fits exactly (4 bytes and the NUL)", ALL_ACTIONS, 5, "abcd", 0, {NOTIFY, PROVIDE}},
        {"one byte over", ALL_ACTIONS, 5, "abcde", 0, {NOTIFY}},
        {"a LF counts as CR LF", ALL_ACTIONS, 5, "abc\n", 0, {NOTIFY}},
        {"no unsolicited text at all", ALL_ACTIONS, 0, "a", 0, {NOTIFY}},
        {"no provide taken", rfb::CLIP_NOTIFY | rfb::CLIP_REQUEST, 5, "abcd", 0, {NOTIFY}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Connected s(rfb::ext_caps(rfb::CLIP_TEXT | k.actions, {k.text_max}));
        EXPECT_EQ(vnc_send_clipboard_utf8(s.c.get(), k.text, -1, 0), k.result);
        // The cases that expect no provide can be judged only once nothing more can follow, so the
        // messages are counted after this.
        s.settle();
        std::vector<uint32_t> sent;
        auto msgs = ext_messages(s.peer);
        // Starts at 1 to leave out the caps reply.
        for (size_t i = 1; i < msgs.size(); ++i) sent.push_back(rfb::ext_flags(msgs[i]));
        EXPECT_EQ(sent, k.sent);
        EXPECT_EQ(s.peer.count(rfb::CLIENT_CUT_TEXT), msgs.size()) << "no Latin-1 message";
    }
}

TEST(ExtendedClipboard, ClipboardsWithoutTextLeaveAnEmptyTextAndAreNotAskedFor) {
    Connected s(DEFAULT_CAPS);
    s.peer.send(rfb::ext_provide_text("old" + std::string(1, '\0')));
    ASSERT_TRUE(vt::wait_until([&] { return utf8_of(s.c.get()) == "old"; }));
    // A provide of RTF and HTML only: the server's clipboard holds no text.
    int32_t serial = vnc_get_clipboard_serial(s.c.get());
    s.peer.send(rfb::ext_provide(rfb::CLIP_RTF | rfb::CLIP_HTML,
                                 rfb::cat({rfb::sized("{\\rtf1}"), rfb::sized("<b>x</b>")})));
    ASSERT_TRUE(vt::wait_until([&] { return vnc_get_clipboard_serial(s.c.get()) != serial; }));
    EXPECT_EQ(utf8_of(s.c.get()), "");
    EXPECT_EQ(vnc_get_clipboard_text(s.c.get(), nullptr, 0), 0);
    // So does a notify of an image alone, and nothing is requested for it.
    s.peer.send(rfb::ext_provide_text("again" + std::string(1, '\0')));
    // The text must be non-empty before the notify, or the emptying that the notify causes could
    // not be seen.
    ASSERT_TRUE(vt::wait_until([&] { return utf8_of(s.c.get()) == "again"; }));
    s.peer.send(rfb::ext_cut(rfb::CLIP_NOTIFY | rfb::CLIP_DIB));
    ASSERT_TRUE(vt::wait_until([&] { return utf8_of(s.c.get()).empty(); }));
    s.settle();
    EXPECT_EQ(ext_messages(s.peer).size(), 1u) << "only the caps";
    EXPECT_EQ(vnc_get_status(s.c.get()), VNC_STATUS_CONNECTED);
}

TEST(ExtendedClipboard, ReceivedTextEndsAtItsNulAndInvalidBytesReadAsReplacementCharacters) {
    Connected s(DEFAULT_CAPS);
    // The length 14 is given because the literal holds a NUL; without it the string would end
    // there and "after" would not be sent. 0xFF is invalid by itself, and 0xC3 is because '('
    // cannot continue it, so each gives one replacement character and '(' is kept. Lone CRs stay,
    // as only CR LF is turned into LF.
    s.peer.send(rfb::ext_provide_text(std::string("a\xFF\xC3(b\r\rc\0after", 14)));
    ASSERT_TRUE(vt::wait_until([&] { return !utf8_of(s.c.get()).empty(); }));
    EXPECT_EQ(utf8_of(s.c.get()), "a\xEF\xBF\xBD\xEF\xBF\xBD(b\r\rc");
    // The literal is split between the question marks because two of them followed by '(' form a
    // trigraph in older C++ standards.
    EXPECT_EQ(latin1_of(s.c.get()),
              "a?"
              "?(b\r\rc");
}

// One row of the table below: the bytes the server sends and the exact error they must leave. The
// name also becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique.
struct Malformed {
    const char *name;
    Bytes bytes;
    const char *text;
};

// Compressed, the message stays far below the bound on message size, so it is the limit on the
// text that has to stop it.
Bytes bomb() {
    // 9 MiB of zeros announced and deflated to a few kilobytes.
    Bytes stream = rfb::sized(std::string(9 << 20, '\0'));
    return rfb::ext_provide(rfb::CLIP_TEXT, stream);
}

// The stream is halved before the message is built, so the length field matches the bytes sent.
// The message is complete and begins as valid zlib; only the stream inside it ends early.
Bytes cut_stream() {
    Bytes z = rfb::zlib_of(rfb::sized("hello, a longer text than what is left"));
    z.resize(z.size() / 2);
    return rfb::ext_cut(rfb::CLIP_PROVIDE | rfb::CLIP_TEXT, z);
}

// Writes the length field as given, whatever follows it, so that a row can announce a payload that
// is missing or of another size.
Bytes header_only(uint32_t length_field) {
    Bytes b{rfb::SERVER_CUT_TEXT, 0, 0, 0};
    rfb::u32(b, length_field);
    return b;
}

class ExtendedClipboardMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(ExtendedClipboardMalformed, EndsTheConnectionWithItsText) {
    const Malformed &m = GetParam();
    Connected s(DEFAULT_CAPS);
    // The pause lets the client read the message and fail with its own text before the close. For
    // the row with a cut payload, the close itself is what ends the wait for more bytes.
    s.peer.send(m.bytes, true).sleep_ms(100).close();
    ASSERT_TRUE(vt::wait_status(s.c.get(), VNC_STATUS_ERROR));
    EXPECT_EQ(vt::client_error(s.c.get()), m.text);
}

// The length fields are negative numbers: 0xFFFFFFFE announces 2 bytes, too few for the four of
// flags, and 0xFFFFFF00 announces 256, of which 3 arrive. The bound on a message is 8 MiB plus 64
// KiB, 8454144 bytes, and the row over it announces one more. 0x80000000 has no positive
// counterpart in 32 bits, so negating it as a signed int would overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtendedClipboardMalformed,
    ::testing::Values(
        Malformed{"no_flags", rfb::cat({header_only(0xFFFFFFFE), {0, 0}}),
                  "Extended clipboard message too short"},
        Malformed{"one_byte", rfb::cat({header_only(0xFFFFFFFF), {7}}),
                  "Extended clipboard message too short"},
        Malformed{"caps_missing_a_size",
                  rfb::ext_cut(rfb::CLIP_CAPS | rfb::CLIP_TEXT | rfb::CLIP_RTF, rfb::u32_bytes(9)),
                  "Extended clipboard message too short"},
        Malformed{"two_actions", rfb::ext_cut(rfb::CLIP_NOTIFY | rfb::CLIP_PROVIDE | 1),
                  "Extended clipboard message with several actions"},
        Malformed{"not_zlib", rfb::ext_cut(rfb::CLIP_PROVIDE | 1, Bytes(12, 0xAB)),
                  "Extended clipboard data is not valid zlib"},
        Malformed{"provide_without_stream", rfb::ext_cut(rfb::CLIP_PROVIDE | 1),
                  "Extended clipboard data cut short"},
        Malformed{"stream_cut_short", cut_stream(), "Extended clipboard data cut short"},
        Malformed{"text_over_8_mib", bomb(), "Extended clipboard text too large"},
        Malformed{"size_field_only_over_8_mib",
                  rfb::ext_provide(rfb::CLIP_TEXT, rfb::u32_bytes((8u << 20) + 1)),
                  "Extended clipboard text too large"},
        Malformed{"message_over_the_bound", header_only(0u - ((8u << 20) + (64u << 10) + 1)),
                  "Extended clipboard message too large"},
        Malformed{"most_negative_length", header_only(0x80000000u),
                  "Extended clipboard message too large"},
        Malformed{"payload_cut_by_the_close", rfb::cat({header_only(0xFFFFFF00u), {0, 0, 0}}),
                  "Connection lost during framebuffer update"}),
    [](const ::testing::TestParamInfo<Malformed> &info) { return info.param.name; });

TEST(ExtendedClipboard, WithoutTheFeatureANegativeLengthIsStillTooLargeLatin1) {
    Connected s({}, 0);
    // The caps have 8 bytes of payload, so the length field is -8, which reads as 4294967288 when
    // unsigned.
    s.peer.send(rfb::ext_caps(rfb::CLIP_TEXT | ALL_ACTIONS, {100}), true).sleep_ms(100).close();
    ASSERT_TRUE(vt::wait_status(s.c.get(), VNC_STATUS_ERROR));
    EXPECT_EQ(vt::client_error(s.c.get()), "ServerCutText too large");
}

TEST(ExtendedClipboard, WithoutCapsTheClientFallsBackToLatin1) {
    Connected s({});  // announced, but the server answers with an update and no caps
    const std::string text = "caf\xC3\xA9 \xE2\x82\xAC\n";  // café €
    // With VNC_CLIPBOARD_EXACT, a text that Latin-1 cannot hold is refused and not sent. Without
    // the flag it goes out with '?' in place of the euro sign, and the result 1 reports the loss.
    EXPECT_EQ(vnc_send_clipboard_utf8(s.c.get(), text.c_str(), -1, VNC_CLIPBOARD_EXACT), -1);
    EXPECT_EQ(vt::client_error(s.c.get()), "Clipboard text outside Latin-1");
    EXPECT_EQ(vnc_send_clipboard_utf8(s.c.get(), text.c_str(), -1, 0), 1);
    EXPECT_EQ(vnc_send_clipboard_utf8(s.c.get(), "plain", 5, VNC_CLIPBOARD_EXACT), 0);
    ASSERT_TRUE(s.peer.wait_for_count(rfb::CLIENT_CUT_TEXT, 2));
    auto msgs = s.peer.messages_of(rfb::CLIENT_CUT_TEXT);
    // Seven bytes: é is the single byte 0xE9, the euro sign is '?', and the LF goes as it is, with
    // no CR and no closing NUL.
    EXPECT_EQ(msgs[0].bytes,
              rfb::cat({{6, 0, 0, 0, 0, 0, 0, 7}, Bytes{'c', 'a', 'f', 0xE9, ' ', '?', '\n'}}));
    EXPECT_EQ(rfb::cut_text(msgs[1].bytes), "plain");
    // The result 1 is distinct from 0, an answer received, and -1, an error or a time-out: this
    // server cannot be asked.
    EXPECT_EQ(vnc_request_clipboard(s.c.get(), 1000), 1);
    EXPECT_EQ(vnc_get_server_features(s.c.get()), 0);
    // The server's Latin-1 text reads as UTF-8, each byte its character.
    const int32_t serial = vnc_get_clipboard_serial(s.c.get());
    s.peer.send(rfb::server_cut_text("caf\xE9\n\xFF"));
    ASSERT_TRUE(vt::wait_until([&] { return vnc_get_clipboard_serial(s.c.get()) == serial + 1; }));
    // Each Latin-1 byte from 0x80 up takes two bytes in UTF-8: 0xE9 becomes C3 A9 and 0xFF becomes
    // C3 BF.
    EXPECT_EQ(utf8_of(s.c.get()), "caf\xC3\xA9\n\xC3\xBF");
    EXPECT_EQ(latin1_of(s.c.get()), "caf\xE9\n\xFF");
}

TEST(ExtendedClipboard, CapsWithoutNotifyKeepTheLatin1Messages) {
    // As x11vnc 0.9.16 announces them: text with request, peek and provide, no notify.
    Connected s(rfb::ext_caps(
        rfb::CLIP_TEXT | rfb::CLIP_REQUEST | rfb::CLIP_PEEK | rfb::CLIP_PROVIDE, {1 << 20}));
    // The call gives 1 because the check mark is lost, although the server has the extension and
    // takes a provide: without notify, the text goes as a Latin-1 message.
    EXPECT_EQ(vnc_send_clipboard_utf8(s.c.get(), "caf\xC3\xA9 \xE2\x9C\x93", -1, 0), 1);
    EXPECT_EQ(vnc_request_clipboard(s.c.get(), 1000), 1);
    ASSERT_TRUE(s.peer.wait_for_count(rfb::CLIENT_CUT_TEXT, 2));
    auto msgs = s.peer.messages_of(rfb::CLIENT_CUT_TEXT);
    EXPECT_TRUE(rfb::is_ext_client_cut(msgs[0].bytes)) << "the caps";
    EXPECT_EQ(msgs[1].bytes, (Bytes{6, 0, 0, 0, 0, 0, 0, 6, 'c', 'a', 'f', 0xE9, ' ', '?'}));
    // The server's extended messages are still taken.
    EXPECT_EQ(vnc_get_server_features(s.c.get()), VNC_FEATURE_EXTENDED_CLIPBOARD);
    s.peer.send(rfb::ext_provide_text("x\xE2\x9C\x93" + std::string(1, '\0')));
    ASSERT_TRUE(vt::wait_until([&] { return utf8_of(s.c.get()) == "x\xE2\x9C\x93"; }));
}

TEST(ExtendedClipboard, RequestPeeksOrRequestsAndWaitsForTheAnswer) {
    // A server that takes no peek gets a request at once.
    {
        Connected s(rfb::ext_caps(rfb::CLIP_TEXT | rfb::CLIP_REQUEST | rfb::CLIP_NOTIFY, {0}));
        EXPECT_EQ(vnc_get_server_features(s.c.get()), VNC_FEATURE_EXTENDED_CLIPBOARD);
        // The answer is scripted ahead because vnc_request_clipboard blocks this thread until the
        // text arrives.
        s.peer.wait([&](const vt::PeerView &v) { return ext_count(v) >= 2; }, "request")
            .send(rfb::ext_provide_text("x" + std::string(1, '\0')));
        EXPECT_EQ(vnc_request_clipboard(s.c.get(), 5000), 0) << vt::client_error(s.c.get());
        EXPECT_EQ(utf8_of(s.c.get()), "x");
        EXPECT_EQ(rfb::ext_flags(ext_messages(s.peer).at(1)), rfb::CLIP_REQUEST | rfb::CLIP_TEXT);
    }
    Connected s(DEFAULT_CAPS);
    s.peer.wait([&](const vt::PeerView &v) { return ext_count(v) >= 2; }, "peek")
        .send(rfb::ext_cut(rfb::CLIP_NOTIFY | rfb::CLIP_TEXT))
        .wait([&](const vt::PeerView &v) { return ext_count(v) >= 3; }, "request")
        .send(rfb::ext_provide_text(UTF8_TEXT + std::string(1, '\0')));
    EXPECT_EQ(vnc_request_clipboard(s.c.get(), 5000), 0) << vt::client_error(s.c.get());
    EXPECT_EQ(utf8_of(s.c.get()), UTF8_TEXT);
    auto msgs = ext_messages(s.peer);
    // A peek names no format, so only its action bit is set. The notify that answers it leads to
    // the request for text in message 2.
    EXPECT_EQ(msgs.at(1), (Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 0x04, 0, 0, 0}));
    EXPECT_EQ(rfb::ext_flags(msgs.at(2)), rfb::CLIP_REQUEST | rfb::CLIP_TEXT);
    // Nobody answers the second one.
    EXPECT_EQ(vnc_request_clipboard(s.c.get(), 100), -1);
    EXPECT_EQ(vt::client_error(s.c.get()), "Timed out waiting for the clipboard");
    // A negative time-out is refused; it does not mean waiting without end.
    EXPECT_EQ(vnc_request_clipboard(s.c.get(), -1), -1);
    EXPECT_EQ(vt::client_error(s.c.get()), "Invalid time-out");
    ASSERT_EQ(vnc_disconnect(s.c.get()), 0);
    EXPECT_EQ(vnc_request_clipboard(s.c.get(), 100), -1);
    EXPECT_EQ(vt::client_error(s.c.get()), "Not connected");
    EXPECT_EQ(utf8_of(s.c.get()), UTF8_TEXT) << "the text outlives the connection";
}

TEST(ExtendedClipboard, SendRefusesBadTextAndSendsNothing) {
    Connected s(DEFAULT_CAPS);
    // One byte over the longest text accepted. It must outlive the table, which holds a pointer
    // into it.
    const std::string too_long(VNC_CLIPBOARD_UTF8_MAX + 1, 'a');
    struct Case {
        const char *text;
        int length;
        int flags;
        const char *error;
    };
    // The row with the NUL passes its length, since -1 would stop at the NUL and see just "a". -1
    // is the one negative length with a meaning, so -2 is refused, as are a null text even with
    // length 0 and a flag bit of 0x100.
    const Case cases[] = {
        {"\xC3(", 2, 0, "Invalid UTF-8 in vnc_send_clipboard_utf8"},
        {"\xED\xA0\x80", 3, 0, "Invalid UTF-8 in vnc_send_clipboard_utf8"},  // a surrogate
        {"a\0b", 3, 0, "NUL in clipboard text"},
        {too_long.c_str(), static_cast<int>(too_long.size()), 0, "Clipboard text too long"},
        {"a", -2, 0, "Invalid clipboard arguments"},
        {nullptr, 0, 0, "Invalid clipboard arguments"},
        {"a", 1, 0x100, "Invalid clipboard arguments"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.error);
        EXPECT_EQ(vnc_send_clipboard_utf8(s.c.get(), k.text, k.length, k.flags), -1);
        EXPECT_EQ(vt::client_error(s.c.get()), k.error);
    }
    s.settle();
    EXPECT_EQ(ext_messages(s.peer).size(), 1u) << "only the caps";
    EXPECT_EQ(vnc_send_clipboard_utf8(nullptr, "a", 1, 0), -1);
}

TEST(ClipboardUtf8Getter, CutsBetweenCharactersNeverInsideOne) {
    Connected s(DEFAULT_CAPS);
    // The literal is split before the b because a hex escape takes in every hex digit that
    // follows, and b would be read as part of \xAC.
    s.peer.send(
        rfb::ext_provide_text("a\xE2\x82\xAC"
                              "b" +
                              std::string(1, '\0')));  // a€b
    ASSERT_TRUE(vt::wait_until([&] { return vnc_get_clipboard_utf8(s.c.get(), nullptr, 0) == 5; }));
    struct Case {
        int size;
        const char *want;
    };
    // The text has 1 + 3 + 1 bytes and the size includes the NUL. Size 4 leaves room for three
    // bytes: after the a only two are left, so the euro sign is dropped whole. Size 5 just holds
    // both characters.
    for (Case k : {Case{1, ""}, Case{2, "a"}, Case{4, "a"}, Case{5, "a\xE2\x82\xAC"},
                   Case{6,
                        "a\xE2\x82\xAC"
                        "b"},
                   Case{64,
                        "a\xE2\x82\xAC"
                        "b"}}) {
        SCOPED_TRACE(k.size);
        // The buffer is larger than the size passed and filled with 'x', so a byte written at
        // index size would show.
        std::string buf(static_cast<size_t>(k.size) + 2, 'x');
        const int n = vnc_get_clipboard_utf8(s.c.get(), buf.data(), k.size);
        EXPECT_EQ(n, static_cast<int>(std::strlen(k.want)));
        EXPECT_EQ(std::string(buf.c_str()), k.want);
        EXPECT_EQ(buf[static_cast<size_t>(k.size)], 'x') << "written past size";
    }
    char b[4];
    // Size 0 with a real buffer is an error, as not even the NUL fits; with a null buffer it asks
    // for the length.
    EXPECT_EQ(vnc_get_clipboard_utf8(s.c.get(), b, 0), -1);
    EXPECT_EQ(vnc_get_clipboard_utf8(nullptr, b, 4), -1);
    EXPECT_EQ(vnc_get_clipboard_serial(nullptr), -1);
    // Latin-1 text is cut alike: é is two bytes in UTF-8.
    s.peer.send(rfb::server_cut_text("\xE9\xE9"));
    ASSERT_TRUE(vt::wait_until([&] { return vnc_get_clipboard_utf8(s.c.get(), nullptr, 0) == 4; }));
    // Size 4 leaves three bytes for text: the first é takes two and the second no longer fits.
    EXPECT_EQ(vnc_get_clipboard_utf8(s.c.get(), b, 4), 2);
    EXPECT_STREQ(b, "\xC3\xA9");
}

}  // namespace
