// The C++ header: RAII client and test server, the scoped framebuffer lock, errors with the
// library's text, and string_view text.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "scripted_peer.h"
#include "test_util.h"
#include "vnc_client.hpp"

namespace {

using namespace std::chrono_literals;

// Another thread that takes and releases the client's framebuffer lock; it is joined at the end
// of its scope, by when the test must have released the lock.
class lock_probe {
   public:
    // The raw handle is captured by value and the C functions are called directly, so the
    // wrapper's own check for a lock held by the calling thread plays no part.
    explicit lock_probe(vnc::client &c)
        : done_(taken_.get_future()), thread_([this, handle = c.native_handle()] {
              uint32_t *pixels = nullptr;
              int stride = 0, width = 0, height = 0;
              vnc_lock_framebuffer(handle, &pixels, &stride, &width, &height);
              vnc_unlock_framebuffer(handle);
              // Signalled only after the unlock, so a ready future means the lock was both taken
              // and given back.
              taken_.set_value();
          }) {}
    // The join lasts until the thread has had the lock. A probe destroyed while the testing thread
    // still holds the lock would never return.
    ~lock_probe() { thread_.join(); }
    // Running out of time cancels nothing: the thread keeps waiting for the lock, so the same
    // probe can be asked again after a release.
    bool took_lock_within(std::chrono::milliseconds limit) {
        return done_.wait_for(limit) == std::future_status::ready;
    }

   private:
    // The declaration order matters: members are built in this order, so the thread starts last,
    // when the promise it sets and the future taken from it both exist.
    std::promise<void> taken_;
    std::future<void> done_;
    std::thread thread_;
};

bool lock_is_free(vnc::client &c) {
    return lock_probe(c).took_lock_within(2s);
}

class CppWrapper : public ::testing::Test {
   protected:
    void SetUp() override {
        // The mode belongs to the test server as a whole, not to one instance, and other tests
        // change it, so it is set before the server starts.
        vnc::test_server::set_mode(VNC_TEST_MODE_NORMAL);
        server = std::make_unique<vnc::test_server>(vnc::test_server::on_free_port());
        client.connect("127.0.0.1", server->port());
    }

    // Waits for changes until both rectangles of the first update are in.
    void wait_first_update() {
        // The count is kept over the polls, since the two changes may be seen in different ones.
        int seen = 0;
        ASSERT_TRUE(
            vt::wait_until([&] { return (seen += client.take_dirty_rect() ? 1 : 0) >= 2; }));
    }

    // Members are destroyed in reverse order, so the client goes before the server it is connected
    // to.
    std::unique_ptr<vnc::test_server> server;
    vnc::client client;
};

TEST_F(CppWrapper, ScopedLockReadsPixelsAndReleasesTheLock) {
    wait_first_update();
    EXPECT_EQ(client.dimensions(), (vnc::size{640, 480}));
    // Declared outside the block so that it is destroyed after the lock is released; inside, its
    // join would wait for a lock this very thread holds.
    std::optional<lock_probe> waiter;
    {
        vnc::framebuffer_lock fb = client.lock_framebuffer();
        ASSERT_TRUE(fb);
        EXPECT_EQ(fb.width(), 640);
        // The stride is in bytes, four to a pixel: 640 * 4 = 2560.
        EXPECT_EQ(fb.stride(), 640 * 4);
        // The mask drops the top byte, which carries no colour. The position is x then y, while
        // row() takes y and is indexed by x.
        EXPECT_EQ(fb.pixel(5, 3) & 0xFFFFFFu, 0x1828FFu);  // red 8*3, green 8*5, blue 255
        EXPECT_EQ(fb.pixel(41, 41) & 0xFFFFFFu, 0x00FF00u);
        EXPECT_EQ(fb.pixel(50, 50) & 0xFFFFFFu, 0xFF0000u);
        EXPECT_EQ(fb.row(3)[5], fb.pixel(5, 3));
        // Valid columns are 0 to 639, so the width itself is the first one refused; a negative row
        // is refused as well.
        EXPECT_THROW(fb.pixel(640, 0), std::out_of_range);
        EXPECT_THROW(fb.pixel(0, -1), std::out_of_range);
        waiter.emplace(client);
        // The probe has to time out here. If it got through, the scoped object would not really be
        // holding the client's lock.
        EXPECT_FALSE(waiter->took_lock_within(200ms));
    }
    EXPECT_TRUE(waiter->took_lock_within(2s));
}

TEST_F(CppWrapper, LockIsReleasedOnEarlyUnlockMoveAndException) {
    {
        vnc::framebuffer_lock a = client.lock_framebuffer();
        // Moving hands over the duty to release. If both objects kept it, the lock would be
        // released twice.
        vnc::framebuffer_lock b = std::move(a);
        EXPECT_FALSE(a.holds_lock());
        EXPECT_TRUE(b.holds_lock());
        lock_probe waiter(client);
        EXPECT_FALSE(waiter.took_lock_within(200ms));
        // Released by hand before the end of the scope, which also lets the probe's thread finish
        // before its destructor joins it.
        b.unlock();
        EXPECT_TRUE(waiter.took_lock_within(2s));
        b.unlock();  // a second unlock does nothing
        EXPECT_FALSE(b.holds_lock());
    }
    // The bad column throws while the lock is held, and unwinding destroys the scoped object. The
    // check after this shows that the lock came free that way.
    EXPECT_THROW(
        {
            vnc::framebuffer_lock fb = client.lock_framebuffer();
            fb.pixel(-5, 0);
        },
        std::out_of_range);
    EXPECT_TRUE(lock_is_free(client));
}

TEST_F(CppWrapper, CallsThatWouldWaitForTheHeldLockAreRefused) {
    // Held by the same thread that makes the calls below. They must throw at once, because waiting
    // would mean waiting for itself.
    vnc::framebuffer_lock fb = client.lock_framebuffer();
    EXPECT_THROW(client.dimensions(), vnc::error);
    EXPECT_THROW(client.take_dirty_rect(), vnc::error);
    EXPECT_THROW(client.clipboard(), vnc::error);
    EXPECT_THROW(client.lock_framebuffer(), vnc::error);
    EXPECT_THROW(client.disconnect(), vnc::error);
    // Caught by hand to check the text, which starts with the name of the refused call and tells
    // the caller what to do.
    try {
        client.connect("127.0.0.1", server->port());
        FAIL() << "connect went ahead while the lock was held";
    } catch (const vnc::error &e) {
        EXPECT_STREQ(e.what(), "connect: this thread holds the framebuffer lock; release it first");
    }
    // Input takes only the send lock, so it goes ahead.
    EXPECT_NO_THROW(client.send_pointer(1, 2));
    fb.unlock();
    // The same call that was refused above works again, so the refusal depended only on the held
    // lock and left no lasting mark.
    EXPECT_NO_THROW(client.dimensions());
}

TEST(CppWrapperLock, DestroyingTheClientWhileItsLockIsHeldReleasesIt) {
    vnc::test_server server = vnc::test_server::on_free_port();
    auto doomed = std::make_unique<vnc::client>();
    doomed->connect("127.0.0.1", server.port());
    // This object outlives the client it came from, so the client's destructor has to release the
    // lock and make the object let go of it.
    vnc::framebuffer_lock fb = doomed->lock_framebuffer();
    doomed.reset();  // would wait forever for the worker if the lock stayed held
    // With nothing held any more, the destructor of fb has no reason to reach for the destroyed
    // client.
    EXPECT_FALSE(fb.holds_lock());
    EXPECT_FALSE(fb);
}

TEST(CppWrapperLock, LockBeforeAnyHandshakeIsHeldAndEmpty) {
    vnc::client c;
    std::optional<lock_probe> waiter;
    {
        vnc::framebuffer_lock fb = c.lock_framebuffer();
        // Holding the lock and having pixels are separate: holds_lock() is true while the
        // conversion to bool is false, because no handshake has given a size yet.
        EXPECT_TRUE(fb.holds_lock());
        EXPECT_FALSE(fb);
        EXPECT_EQ(fb.pixels(), nullptr);
        // Without a framebuffer there is no range to be outside of, so this is the library's error
        // and not std::out_of_range.
        EXPECT_THROW(fb.pixel(0, 0), vnc::error);
        waiter.emplace(c);
        EXPECT_FALSE(waiter->took_lock_within(200ms));
    }
    EXPECT_TRUE(waiter->took_lock_within(2s));
}

TEST_F(CppWrapper, StringViewTextIsSentByItsLengthNotToATerminator) {
    std::string_view line = "hello world";
    // The view covers "he" but the characters behind it run on to "llo world". Reading up to a
    // terminator would type eleven characters instead of two.
    EXPECT_EQ(client.type_text(line.substr(0, 2)), 2);
    // Left Shift (65505) goes down and is not released, which leaves exactly one key for
    // release_all_keys to let go. The typed letters were already released.
    client.send_key(0xFFE1, true);
    EXPECT_EQ(client.release_all_keys(), 1);
    const std::string want =
        "[{\"t\":\"key\",\"ks\":104,\"d\":1},{\"t\":\"key\",\"ks\":104,\"d\":0},"
        "{\"t\":\"key\",\"ks\":101,\"d\":1},{\"t\":\"key\",\"ks\":101,\"d\":0},"
        "{\"t\":\"key\",\"ks\":65505,\"d\":1},{\"t\":\"key\",\"ks\":65505,\"d\":0}]";
    // Each export empties the record, so the events may come in several arrays.
    std::string got;
    ASSERT_TRUE(vt::wait_until([&] {
        std::string part = vnc::test_server::take_events_json();
        // Strips the brackets of each array and joins the contents with commas, so that events
        // spread over several exports compare as one list.
        if (part != "[]") got += (got.empty() ? "" : ",") + part.substr(1, part.size() - 2);
        // The 2 stands for the brackets put back below. Waiting for at least the wanted size also
        // ends on surplus events, which the comparison then shows.
        return got.size() + 2 >= want.size();
    }));
    EXPECT_EQ("[" + got + "]", want);
    // A NUL inside the text is refused with an error; the explicit 3 keeps it and the "b" in the
    // view.
    EXPECT_THROW(client.type_text(std::string_view("a\0b", 3)), vnc::error);
}

TEST_F(CppWrapper, ClipboardBothWays) {
    // The server's text arrives after connect has returned, so it is polled for.
    ASSERT_TRUE(vt::wait_until([&] { return !client.clipboard().empty(); }));
    EXPECT_EQ(client.clipboard(), "TarnwickMockCutText");
    // Six bytes: "caf", 0xE9, a NUL and "x". Unlike typed text, clipboard text may contain a NUL.
    EXPECT_NO_THROW(client.send_clipboard(std::string_view("caf\xE9\0x", 6)));
    // The test server speaks only the Latin-1 messages: the UTF-8 calls fall back to them.
    EXPECT_EQ(client.clipboard_utf8(), "TarnwickMockCutText");
    EXPECT_GT(client.clipboard_serial(), 0);
    // Getting no text this way is reported as false, not thrown.
    EXPECT_FALSE(client.request_clipboard(std::chrono::milliseconds(100)));
    // The accented letter exists in Latin-1 but the euro sign does not, so the text goes out with
    // a '?' in its place and the call returns 1.
    EXPECT_EQ(client.send_clipboard_utf8("caf\xC3\xA9 \xE2\x82\xAC"), 1);
    try {
        // With true the text must go out exactly or not at all, so the euro sign now makes the
        // call throw.
        client.send_clipboard_utf8("\xE2\x82\xAC", true);
        FAIL() << "sent with '?' although exact";
    } catch (const vnc::error &e) {
        EXPECT_STREQ(e.what(), "send_clipboard_utf8: Clipboard text outside Latin-1");
    }
    // 0xC3 opens a two-byte sequence and "(" cannot continue it. Malformed UTF-8 is an error even
    // when replacement is allowed.
    EXPECT_THROW(client.send_clipboard_utf8("\xC3("), vnc::error);
}

TEST(CppWrapperErrors, CarryTheLibraryText) {
    vnc::client c;
    const vt::LoopbackListener refusing(false);
    const int port = refusing.port();
    ASSERT_GT(port, 0);
    try {
        c.connect("127.0.0.1", port);
        FAIL() << "connected to a closed port";
    } catch (const vnc::error &e) {
        // reason() holds the library's text alone, while what() puts the call and its target in
        // front. Code that compares texts should use reason().
        EXPECT_EQ(e.reason(), "Could not connect to VNC server");
        EXPECT_EQ(std::string(e.what()), "connect to 127.0.0.1 port " + std::to_string(port) +
                                             ": Could not connect to VNC server");
    }
    EXPECT_EQ(c.status(), vnc::status::error);
    try {
        c.send_pointer(1, 1);
        FAIL() << "sent on a client that is not connected";
    } catch (const vnc::error &e) {
        EXPECT_STREQ(e.what(), "send_pointer: not connected");
    }
    // The length 14 counts the NUL and the four characters after it, so the whole view reaches the
    // wrapper and not just the address in front.
    EXPECT_THROW(c.connect(std::string_view("127.0.0.1\0evil", 14), port), vnc::error);
    EXPECT_THROW(vnc::test_server::set_mode(6), vnc::error);
}

TEST(CppWrapperErrors, WrongPasswordAndServerFaults) {
    {
        vnc::test_server server = vnc::test_server::on_free_port("s3cret");
        vnc::client c;
        try {
            c.connect("127.0.0.1", server.port(), "wrong");
            FAIL() << "accepted a wrong password";
        } catch (const vnc::error &e) {
            EXPECT_EQ(e.reason(), "VNC Authentication failed");
        }
        // The same client connects after a failed attempt, and failure() is then empty: the
        // earlier reason does not linger.
        EXPECT_NO_THROW(c.connect("127.0.0.1", server.port(), "s3cret"));
        EXPECT_TRUE(c.connected());
        EXPECT_EQ(c.failure(), "");
    }
    vnc::test_server::set_mode(VNC_TEST_MODE_TRUNCATED_RAW);
    vnc::test_server server = vnc::test_server::on_free_port();
    vnc::client c;
    // The handshake itself succeeds in this mode. The fault comes in a framebuffer update, so it
    // shows up later through status() and failure() and not as an exception here.
    c.connect("127.0.0.1", server.port());
    ASSERT_TRUE(vt::wait_until([&] { return c.status() == vnc::status::error; }));
    EXPECT_EQ(c.failure(), "Connection lost during framebuffer update");
    // Put back because the mode outlives this server and the tests that set none would inherit it.
    vnc::test_server::set_mode(VNC_TEST_MODE_NORMAL);
}

TEST(CppWrapperErrors, ServerRefusalReasonAndSettings) {
    vt::ScriptedPeer peer;
    // The client answers the greeting with its own version line, which is 12 bytes in RFB.
    peer.send(vt::rfb::greeting(3, 8)).expect(12);
    peer.send(vt::rfb::refusal(true, "Too many connections")).stall(3000);
    peer.start();
    vnc::client c;
    EXPECT_FALSE(c.server_info().has_value());
    // The settings are checked when they are made: a timeout of zero throws before any connection
    // is tried.
    EXPECT_THROW(c.set_connect_timeout(std::chrono::milliseconds(0)), vnc::error);
    c.set_connect_timeout(std::chrono::seconds(5));
    EXPECT_THROW(c.set_features(VNC_FEATURE_TIGHT_JPEG), vnc::error);
    c.set_features(VNC_FEATURE_CURSOR);
    EXPECT_EQ(c.features(), VNC_FEATURE_CURSOR);
    // Level 10 is out of range, while 9 together with -1 is accepted.
    EXPECT_THROW(c.set_tight_levels(10, 8), vnc::error);
    c.set_tight_levels(9, -1);
    try {
        c.connect("127.0.0.1", peer.port());
        FAIL() << "a refused connection succeeded";
    } catch (const vnc::error &e) {
        EXPECT_EQ(e.reason(), "Too many connections");
    }
    // The refusal came after the version was exchanged, so what was learnt of the server stays
    // readable although connect threw.
    ASSERT_TRUE(c.server_info().has_value());
    EXPECT_EQ(c.server_info()->version_minor, 8);
}

TEST(CppWrapperErrors, SecurityChoiceAndProbe) {
    vt::ScriptedPeer peer;
    peer.send(vt::rfb::greeting(3, 8)).expect(12);
    // Security type 19 is VeNCrypt. The client picks it with one byte, the server offers version
    // 0.2, and the client answers with the two bytes of its version.
    peer.send(vt::rfb::security_types({19})).expect(1).send({0, 2}).expect(2);
    // A zero accepts the version, 2 is the number of subtypes, and each subtype is a big-endian
    // 32-bit number: 0,0,1,5 is 256 + 5 = 261 and 0,0,1,6 is 262.
    peer.send({0, 2, 0, 0, 1, 5, 0, 0, 1, 6}).stall(3000);
    peer.start();
    vnc::client c;
    // One unknown number is enough to have the list refused, although the first entry is valid.
    EXPECT_THROW(c.set_security_types({VNC_SECURITY_X509_VNC, 999}), vnc::error);
    c.set_security_types({VNC_SECURITY_X509_PLAIN, VNC_SECURITY_X509_VNC});
    c.set_credentials("user", std::string_view("password"));
    // The authority's file does not exist, yet the probe below succeeds: it stops at the offered
    // subtypes and starts no TLS.
    c.set_tls_options("/nonexistent/ca.pem", "", false);
    const vnc_server_info info = c.probe_security("127.0.0.1", peer.port());
    ASSERT_EQ(info.vencrypt_subtype_count, 2);
    EXPECT_EQ(info.vencrypt_subtypes[0], 261u);
    EXPECT_EQ(info.vencrypt_subtypes[1], 262u);
    // A probe leaves no connection behind, and ending it is not an error.
    EXPECT_EQ(c.status(), vnc::status::disconnected);
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    // The search moves on one character after each match. The quoted "t" occurs once per event, so
    // its count is the number of events received.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(CppWrapper, KeyNamesAndCombinations) {
    EXPECT_EQ(vnc::keysym_from_name("Page_Down"), 0xFF56u);
    EXPECT_THROW(vnc::keysym_from_name("no-such-key"), vnc::error);
    EXPECT_THROW(client.send_key_combo("ctrl+bogus"), vnc::error);
    wait_first_update();
    vnc::test_server::take_events_json();  // nothing before the combination counts
    // Shift goes down first and comes up last, and the letter is sent as 65, the capital, since
    // Shift is held.
    client.send_key_combo("shift-a");
    client.sync(5s);
    // The test server answers every request, so an answer to a request sent before the keys may
    // still be on its way when sync asks, and sync may take it (as its documentation says): the
    // keys are waited for.
    std::string events;  // the objects of every array taken, joined
    // Stops at four events or after five seconds. On a timeout the comparison below still runs and
    // shows what did arrive.
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         count_of(events, "\"t\"") < 4 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
        const std::string got = vnc::test_server::take_events_json();
        const std::string inner = got.substr(1, got.size() - 2);
        if (!inner.empty()) events += (events.empty() ? "" : ",") + inner;
    }
    EXPECT_EQ("[" + events + "]",
              "[{\"t\":\"key\",\"ks\":65505,\"d\":1},{\"t\":\"key\",\"ks\":65,\"d\":1},"
              "{\"t\":\"key\",\"ks\":65,\"d\":0},{\"t\":\"key\",\"ks\":65505,\"d\":0}]");
}

// A server that has not accepted scancodes refuses keys typed as scancodes: the reason is the
// library's, not a failed send, for text and combinations alike.
TEST_F(CppWrapper, ScancodesTheServerHasNotAcceptedAreRefusedWithTheLibrarysReason) {
    // Switching the mode on is allowed before the server has agreed; the refusal comes with each
    // send.
    client.set_scancode_typing(true);
    const std::pair<const char *, std::function<void()>> sends[] = {
        {"type_text", [&] { client.type_text("a"); }},
        {"send_key_combo", [&] { client.send_key_combo("ctrl+a"); }},
    };
    for (const auto &[name, send] : sends) {
        try {
            send();
            // Records the failure without leaving the test, so the other call is still tried.
            ADD_FAILURE() << name << " sent scancodes the server has not accepted";
        } catch (const vnc::error &e) {
            EXPECT_EQ(e.reason(), "Server has not accepted scancodes") << name;
        }
    }
    // The refusal is local to the call and the connection goes on.
    EXPECT_TRUE(client.connected());
}

TEST(CppWrapperClient, MovesOwnershipOfTheHandle) {
    vnc::client a;
    vnc_client *handle = a.native_handle();
    vnc::client b = std::move(a);
    EXPECT_EQ(b.native_handle(), handle);
    // A moved-from client has a null handle, and calls on it throw instead of passing the null on.
    EXPECT_EQ(a.native_handle(), nullptr);
    EXPECT_THROW(a.dimensions(), vnc::error);
    // The new owner works at once; 0 by 0 is the size before any connection.
    EXPECT_EQ(b.dimensions(), (vnc::size{0, 0}));
    vnc::client c;
    c = std::move(b);  // c's own handle is destroyed, b's is taken over
    EXPECT_EQ(c.native_handle(), handle);
    EXPECT_EQ(vnc::version(), "1.4.0");
}

// Scancodes and the screen layout through the wrapper, against a peer that acknowledges both,
// reports a layout and refuses the resize.
TEST(CppWrapperExtensions, ScancodesLayoutAndResize) {
    namespace rfb = vt::rfb;
    // A capital comes back as its key plus the Shift it needs. The euro sign has no scancode here,
    // and the result is empty.
    EXPECT_EQ(vnc::scancode_from_keysym('A')->scancode, 0x1Eu);
    EXPECT_TRUE(vnc::scancode_from_keysym('A')->shift);
    EXPECT_FALSE(vnc::scancode_from_keysym(0x20AC).has_value());

    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    // The layout body: one screen and three bytes of padding, then 16 bytes for the screen, which
    // are its id 5, x 0, y 0, 64 by 48, and flags 0.
    vt::Bytes layout = {1, 0, 0, 0};
    for (uint32_t v : {5u}) rfb::u32(layout, v);
    for (uint16_t v : {0, 0, 64, 48}) rfb::u16(layout, v);
    rfb::u32(layout, 0);
    // The empty rectangle of encoding -258 acknowledges scancodes, and the one of -308 carries the
    // layout, so this single update switches on both features.
    peer.send(rfb::cat({rfb::update_header(2), rfb::rect(0, 0, 0, 0, -258),
                        rfb::rect(0, 0, 64, 48, -308), layout}));
    // In a -308 rectangle x and y are not a position: x 1 marks the answer to this client's own
    // request and y 1 says that resizing is prohibited. The four zero bytes are a layout of no
    // screens.
    vt::Bytes refusal = rfb::cat({rfb::update_header(1), rfb::rect(1, 1, 0, 0, -308)});
    rfb::bytes(refusal, {0, 0, 0, 0});
    peer.wait_count(rfb::SET_DESKTOP_SIZE, 1).send(refusal);
    peer.start();
    vnc::client c;
    c.set_features(VNC_FEATURE_QEMU_KEYS | VNC_FEATURE_DESKTOP_RESIZE);
    EXPECT_THROW(c.send_key_scancode('a', 0x1E, true), vnc::error);
    c.connect("127.0.0.1", peer.port());
    // Both acknowledgements arrive after connect has returned, and the calls below depend on them.
    EXPECT_TRUE(vt::wait_until([&] {
        return c.server_features() == (VNC_FEATURE_QEMU_KEYS | VNC_FEATURE_DESKTOP_RESIZE);
    }));
    std::vector<vnc_screen> screens = c.screen_layout();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].id, 5u);
    EXPECT_EQ(screens[0].width, 64);
    // The server's refusal is an ordinary result, while a width of 0 is a bad argument and throws.
    EXPECT_EQ(c.request_desktop_size(100, 100, 5s), VNC_RESIZE_PROHIBITED);
    EXPECT_THROW(c.request_desktop_size(0, 100, 5s), vnc::error);
    c.send_key_scancode('a', 0x1E, true);
    c.set_scancode_typing(true);
    EXPECT_EQ(c.type_text("!"), 1);
    // One message from the explicit key press, and four for "!": Shift down, the key down, the key
    // up, Shift up.
    EXPECT_TRUE(peer.wait_for_count(rfb::QEMU_CLIENT_MESSAGE, 5));
    EXPECT_THROW(c.send_key_scancode('a', 0, true), vnc::error);
}

}  // namespace
