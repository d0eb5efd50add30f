// Clipboard text: ClientCutText bytes and refusals, and the getter of the server's text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client_probe.h"

namespace {

using vt::Bytes;
namespace rfb = vt::rfb;

TEST(ClientCutText, BytesOnTheWire) {
    // The peer plays a scripted server, and the client under test sends real bytes to it. Each
    // message is then compared as it arrived.
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    // A NUL in the middle and two bytes above 127 show that the text goes out by its length and
    // unconverted; a copy that stopped at the NUL would send one byte.
    const char binary[] = {'a', '\0', '\xe9', '\xff'};
    EXPECT_EQ(vnc_send_client_cut_text(c.get(), "", 0), 0);
    // The length rules, not the terminator: 5 takes just "hello" from the longer string.
    EXPECT_EQ(vnc_send_client_cut_text(c.get(), "hello world", 5), 0);
    EXPECT_EQ(vnc_send_client_cut_text(c.get(), binary, 4), 0);
    // The peer reads on its own time, so the messages are waited for before they are indexed.
    ASSERT_TRUE(peer.wait_for_count(rfb::CLIENT_CUT_TEXT, 3));
    auto msgs = peer.messages_of(rfb::CLIENT_CUT_TEXT);
    // Type 6, three bytes of padding, then a big-endian 32-bit length. An empty text is still a
    // whole message of eight bytes.
    EXPECT_EQ(msgs[0].bytes, (Bytes{6, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(msgs[1].bytes, (Bytes{6, 0, 0, 0, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(rfb::cut_text(msgs[2].bytes), std::string(binary, 4));
}

TEST(ClientCutText, RefusedArgumentsSendNothing) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    vt::ClientPtr c = vt::make_client();
    vt::ClientPtr never_connected = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    // Known texts are put in both error slots, so the last two checks can tell that the refused
    // calls wrote neither.
    vt::mark_texts(c.get());
    EXPECT_EQ(vnc_send_client_cut_text(c.get(), nullptr, 0), -1);
    EXPECT_EQ(vnc_send_client_cut_text(c.get(), nullptr, 3), -1);
    EXPECT_EQ(vnc_send_client_cut_text(c.get(), "abc", -1), -1);
    EXPECT_EQ(vnc_send_client_cut_text(never_connected.get(), "abc", 3), -1);
    // A marker shows that nothing was sent before it.
    ASSERT_EQ(vnc_send_pointer(c.get(), 1, 1, 0), 0);
    // One stream keeps its order, so a cut text sent before the pointer event would already be
    // counted here.
    ASSERT_TRUE(peer.wait_for_count(rfb::POINTER_EVENT, 1));
    EXPECT_EQ(peer.count(rfb::CLIENT_CUT_TEXT), 0u);
    EXPECT_EQ(vt::client_error(c.get()), vt::CLIENT_MARK);
    EXPECT_EQ(vt::global_error(), vt::GLOBAL_MARK);
}

TEST(ClipboardGetter, BeforeAnyServerText) {
    vt::ClientPtr c = vt::make_client();
    char buf[8];
    // The fill shows how far the getter writes: one terminator and nothing after it.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(vnc_get_clipboard_text(c.get(), nullptr, 0), 0);
    EXPECT_EQ(vnc_get_clipboard_text(c.get(), buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
}

// A server text of 19 bytes with a NUL inside, read back after the connection has ended.
class ClipboardGetterSizes : public ::testing::Test {
   protected:
    // The explicit 19 is needed because a string built from the literal alone would end at the
    // NUL, after "abc".
    const std::string text{"abc\0defghijklmnopqr", 19};
    vt::ScriptedPeer peer;
    vt::ClientPtr c = vt::make_client();

    void SetUp() override {
        vt::script_handshake(peer, {});
        // The empty update behind the text draws a second update request. The client reads in
        // order, so that request shows the text was taken in before the peer closes.
        peer.send(rfb::server_cut_text(text)).send(rfb::update_header(0));
        peer.wait_count(rfb::UPDATE_REQUEST, 2).close();
        ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
        ASSERT_TRUE(vt::wait_status(c.get(), VNC_STATUS_ERROR));
        EXPECT_EQ(vnc_send_client_cut_text(c.get(), "zz", 2), -1);
    }
};

TEST_F(ClipboardGetterSizes, Table) {
    struct Case {
        int size;
        int result;
    };
    // One byte of size always goes to the terminator: 20 holds all 19 bytes, 19 holds 18, and 1
    // holds only the NUL.
    for (Case k : {Case{20, 19}, Case{19, 18}, Case{100, 19}, Case{2, 1}, Case{1, 0}}) {
        SCOPED_TRACE(k.size);
        // Four spare bytes past the size given to the getter catch a write beyond it.
        std::string buf(static_cast<size_t>(k.size) + 4, 'x');
        EXPECT_EQ(vnc_get_clipboard_text(c.get(), buf.data(), k.size), k.result);
        EXPECT_EQ(buf.substr(0, static_cast<size_t>(k.result)), text.substr(0, k.result));
        EXPECT_EQ(buf[static_cast<size_t>(k.result)], '\0');
        EXPECT_EQ(buf[static_cast<size_t>(k.size)], 'x') << "written past size";
    }
    // Without a buffer the call only reports the full length, whatever the size says. With a
    // buffer, a size of zero or less is an error and leaves it untouched.
    EXPECT_EQ(vnc_get_clipboard_text(c.get(), nullptr, 0), 19);
    EXPECT_EQ(vnc_get_clipboard_text(c.get(), nullptr, -3), 19);
    for (int size : {0, -5}) {
        char buf[4] = {'x', 'x', 'x', 'x'};
        EXPECT_EQ(vnc_get_clipboard_text(c.get(), buf, size), -1);
        EXPECT_EQ(std::string(buf, 4), "xxxx");
    }
}

TEST_F(ClipboardGetterSizes, StaysAfterDisconnectAndSendingText) {
    ASSERT_EQ(vnc_disconnect(c.get()), 0);
    char buf[32];
    EXPECT_EQ(vnc_get_clipboard_text(c.get(), buf, sizeof buf), 19);
    EXPECT_EQ(std::string(buf, 19), text);
}

TEST(ClipboardGetter, SendingDoesNotChangeTheStoredText) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    peer.send(rfb::server_cut_text("server")).send(rfb::update_header(0));
    peer.wait_count(rfb::UPDATE_REQUEST, 2);
    vt::ClientPtr c = vt::make_client();
    ASSERT_TRUE(vt::start_and_connect(peer, c.get()));
    // The script ends on the second update request, so the server's text is stored before the
    // client sends its own.
    ASSERT_TRUE(peer.wait_script_done());
    ASSERT_EQ(vnc_send_client_cut_text(c.get(), "mine", 4), 0);
    ASSERT_TRUE(peer.wait_for_count(rfb::CLIENT_CUT_TEXT, 1));
    char buf[16];
    EXPECT_EQ(vnc_get_clipboard_text(c.get(), buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "server");
}

}  // namespace
