// The library's own client against the library's test server: authentication, the default
// update in the framebuffer, the clipboard text, recorded input, one client at a time, and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "test_util.h"
#include "vnc_client.h"

namespace {

// Deletion goes through the library, so a handle is destroyed even when a failed ASSERT returns
// early from the test body.
struct ClientDeleter {
    void operator()(vnc_client *c) const { vnc_destroy(c); }
};
using Client = std::unique_ptr<vnc_client, ClientDeleter>;

// EXPECT does not end the test: after a failed create the caller still gets the null handle.
Client new_client() {
    Client c(vnc_create());
    EXPECT_NE(c, nullptr);
    return c;
}

// Gives 0xDEADBEEF when the lock fails, there is no framebuffer yet or the point lies beyond its
// size. That value matches neither test colour, so a polling caller simply tries again.
uint32_t pixel_at(vnc_client *c, int x, int y) {
    uint32_t *px = nullptr;
    int stride = 0, w = 0, h = 0;
    uint32_t v = 0xDEADBEEF;
    if (vnc_lock_framebuffer(c, &px, &stride, &w, &h) == 0 && px != nullptr && x < w && y < h) {
        // The stride counts bytes and the pointer steps in 4-byte pixels, hence the division. With
        // a stride of 2560, pixel (40, 40) is at index 40 * 640 + 40 = 25640.
        v = px[static_cast<size_t>(y) * (stride / 4) + x];
    }
    vnc_unlock_framebuffer(c);
    return v;
}

// Pixels are 0xAARRGGBB with full alpha, so a drawn pixel differs from the zeros of an untouched
// framebuffer.
constexpr uint32_t GREEN = 0xFF00FF00u;
constexpr uint32_t RED = 0xFFFF0000u;

// The RRE rectangle is the last of the update, so once its corner is green the update is in.
bool wait_for_first_update(vnc_client *c) {
    return vt::wait_until([c] { return pixel_at(c, 40, 40) == GREEN; });
}

std::string clipboard(vnc_client *c) {
    char buf[64] = {};
    const int n = vnc_get_clipboard_text(c, buf, sizeof buf);
    // The returned count sets the length; zero or a negative result becomes an empty string, which
    // keeps a polling caller waiting.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Collects exported events until there are `count` objects or the deadline passes; each export
// empties the ring, so the pieces are joined in order.
std::string collect_events(size_t count) {
    std::string all;
    size_t seen = 0;
    vt::wait_until([&] {
        std::vector<char> buf(10242);
        if (vnc_test_server_get_events(buf.data(), static_cast<int>(buf.size())) > 2) {
            // Cuts off the surrounding brackets, so that "[a,b]" becomes "a,b" and can be joined
            // to earlier pieces with a comma.
            std::string body(buf.data() + 1, std::strlen(buf.data()) - 2);
            all += (all.empty() ? "" : ",") + body;
            // Each event is a flat object with a single opening brace, so counting braces counts
            // events.
            for (char ch : body) seen += ch == '{';
        }
        return seen >= count;
    });
    // After a time-out this returns what has arrived so far, and the caller's comparison then
    // shows which events are missing.
    return "[" + all + "]";
}

class TestServerClient : public testing::Test {
   protected:
    // The mode is set before each start, so a test does not depend on what an earlier one left
    // behind. A failure here skips the test body.
    void SetUp() override { ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL), 0); }
    // Runs after a failed ASSERT too, so no server stays up for the next test.
    void TearDown() override { vnc_test_server_stop(); }
};

TEST_F(TestServerClient, Authentication) {
    // VNC authentication uses only the first 8 bytes of a password as its DES key, so 70 letters
    // and the first 8 of them must give the same answer to the challenge.
    const std::string long_pw(70, 'k');
    struct Case {
        const char *what;
        const char *server_pw;
        const char *client_pw;
        bool accepted;
    };
    const Case cases[] = {
        {"no password", nullptr, nullptr, true},
        {"empty password is none", "", nullptr, true},
        {"client password unused", nullptr, "spare", true},
        {"right password", "sesame", "sesame", true},
        {"wrong password", "sesame", "sesamf", false},
        {"client without password", "sesame", nullptr, false},
        {"long password, first 8 bytes", long_pw.c_str(), "kkkkkkkk", true},
        {"long password, whole", long_pw.c_str(), long_pw.c_str(), true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const int port = vt::start_test_server(k.server_pw);
        ASSERT_GT(port, 0);
        Client c = new_client();
        const int r = vnc_connect(c.get(), "127.0.0.1", port, k.client_pw);
        if (k.accepted) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
            EXPECT_TRUE(wait_for_first_update(c.get()));
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_ERROR);
            // The error text is read without a handle, so it is checked before the second client
            // makes its own connection.
            EXPECT_STREQ(vnc_last_error(), "VNC Authentication failed");
            // The refused client does not stop the server: the right password gets in.
            Client next = new_client();
            EXPECT_EQ(vnc_connect(next.get(), "127.0.0.1", port, k.server_pw), 0);
        }
        // The client leaves before the server stops, and the stop makes way for a start with the
        // next case's password.
        c.reset();
        vnc_test_server_stop();
    }
}

TEST_F(TestServerClient, FirstUpdateShowsGradientAndRreRectangle) {
    const int port = vt::start_test_server(nullptr);
    ASSERT_GT(port, 0);
    Client c = new_client();
    ASSERT_EQ(vnc_connect(c.get(), "127.0.0.1", port, nullptr), 0);
    int w = 0, h = 0;
    ASSERT_EQ(vnc_get_dimensions(c.get(), &w, &h), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_STREQ(c->conn.desktop_name, "TarnwickMockVNC");
    ASSERT_TRUE(wait_for_first_update(c.get()));

    uint32_t *px = nullptr;
    int stride = 0;
    ASSERT_EQ(vnc_lock_framebuffer(c.get(), &px, &stride, &w, &h), 0);
    int wrong = 0;
    // 80 by 80 pixels take in both rectangles, the gap between them and a margin of 8 beyond the
    // second, so drawing outside the rectangles is noticed as well.
    for (int y = 0; y < 80; ++y) {
        for (int x = 0; x < 80; ++x) {
            uint32_t expected = 0;  // untouched framebuffer
            if (x < 32 && y < 32) {
                // Blue is 255, red is y * 8 and green is x * 8: x = 1, y = 2 gives 0xFF1008FF. The
                // largest step, 31 * 8 = 248, still fits its own byte.
                expected = 0xFF0000FFu | (static_cast<uint32_t>(y) << 19) |
                           (static_cast<uint32_t>(x) << 11);
            } else if (x >= 40 && x < 72 && y >= 40 && y < 72) {
                // A red square of 24 pixels inside a green border 4 pixels wide.
                expected = (x >= 44 && x < 68 && y >= 44 && y < 68) ? RED : GREEN;
            }
            const uint32_t got = px[static_cast<size_t>(y) * (stride / 4) + x];
            // Every mismatch is counted but only the first five are printed. These failures are
            // not fatal, so the unlock after the loops is still reached.
            if (got != expected && wrong++ < 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << got
                              << " instead of " << expected;
            }
        }
    }
    vnc_unlock_framebuffer(c.get());
    EXPECT_EQ(wrong, 0);
}

TEST_F(TestServerClient, EachConnectionReceivesTheClipboardText) {
    const int port = vt::start_test_server(nullptr);
    ASSERT_GT(port, 0);
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        // A new handle each time, so the text cannot be left over from the previous connection. It
        // is destroyed at the end of the round, which frees the server for the next client.
        Client c = new_client();
        ASSERT_EQ(vnc_connect(c.get(), "127.0.0.1", port, nullptr), 0);
        EXPECT_TRUE(vt::wait_until([&] { return clipboard(c.get()) == "TarnwickMockCutText"; }));
        EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
    }
}

TEST_F(TestServerClient, InputReachesTheRecorderInOrder) {
    const int port = vt::start_test_server("sesame");
    ASSERT_GT(port, 0);
    Client c = new_client();
    ASSERT_EQ(vnc_connect(c.get(), "127.0.0.1", port, "sesame"), 0);
    ASSERT_EQ(vnc_send_pointer(c.get(), 10, 20, 1), 0);
    ASSERT_EQ(vnc_send_key(c.get(), 0xFF0D, 1), 0);
    ASSERT_EQ(vnc_send_key(c.get(), 0xFF0D, 0), 0);
    // The result counts characters, not messages: "hi" gives 2 but records four key events, a
    // press and a release for each letter.
    ASSERT_EQ(vnc_type_text(c.get(), "hi"), 2);
    ASSERT_EQ(vnc_send_pointer(c.get(), 639, 479, 0), 0);
    ASSERT_EQ(vnc_send_key(c.get(), 0xFFE1, 1), 0);  // held: the disconnect releases it
    ASSERT_EQ(vnc_disconnect(c.get()), 0);
    // Ten events: two pointer moves, two for Return (0xFF0D is 65293), four for the text, and the
    // press and release of 0xFFE1 (65505). They are read after the disconnect, since the last
    // release is sent only then.
    EXPECT_EQ(collect_events(10),
              "[{\"t\":\"ptr\",\"x\":10,\"y\":20,\"b\":1},"
              "{\"t\":\"key\",\"ks\":65293,\"d\":1},{\"t\":\"key\",\"ks\":65293,\"d\":0},"
              "{\"t\":\"key\",\"ks\":104,\"d\":1},{\"t\":\"key\",\"ks\":104,\"d\":0},"
              "{\"t\":\"key\",\"ks\":105,\"d\":1},{\"t\":\"key\",\"ks\":105,\"d\":0},"
              "{\"t\":\"ptr\",\"x\":639,\"y\":479,\"b\":0},"
              "{\"t\":\"key\",\"ks\":65505,\"d\":1},{\"t\":\"key\",\"ks\":65505,\"d\":0}]");
}

TEST_F(TestServerClient, SecondClientWaitsUntilTheFirstLeaves) {
    const int port = vt::start_test_server(nullptr);
    ASSERT_GT(port, 0);
    Client first = new_client();
    ASSERT_EQ(vnc_connect(first.get(), "127.0.0.1", port, nullptr), 0);
    ASSERT_TRUE(wait_for_first_update(first.get()));

    Client second = new_client();
    // Starts at 1, which is neither the 0 of success nor the -1 of failure.
    int second_result = 1;
    // The connect call blocks until the server answers, so it needs a thread of its own while the
    // test goes on using the first client.
    std::thread connecting(
        [&] { second_result = vnc_connect(second.get(), "127.0.0.1", port, nullptr); });
    ASSERT_TRUE(
        vt::wait_until([&] { return vnc_get_status(second.get()) == VNC_STATUS_CONNECTING; }));
    // While the first client goes on receiving updates, the second is not served.
    int x, y, w, h;
    for (int i = 0; i < 3; ++i) {
        // The result is ignored: this call uses up a rectangle that is already pending, so that
        // the wait below needs a newer update.
        vnc_get_dirty_rect(first.get(), &x, &y, &w, &h);
        EXPECT_TRUE(
            vt::wait_until([&] { return vnc_get_dirty_rect(first.get(), &x, &y, &w, &h); }));
    }
    EXPECT_EQ(vnc_get_status(second.get()), VNC_STATUS_CONNECTING);

    ASSERT_EQ(vnc_disconnect(first.get()), 0);
    // The join comes before the result is read, because the other thread writes it without a lock.
    connecting.join();
    EXPECT_EQ(second_result, 0);
    EXPECT_TRUE(wait_for_first_update(second.get()));
}

// A stop that waited for the server thread's own time-outs would take seconds.
constexpr auto PROMPT = std::chrono::milliseconds(1000);

TEST_F(TestServerClient, StopEndsTheConnectionPromptly) {
    int port = vt::start_test_server(nullptr);
    ASSERT_GT(port, 0);
    Client c = new_client();
    ASSERT_EQ(vnc_connect(c.get(), "127.0.0.1", port, nullptr), 0);
    ASSERT_TRUE(wait_for_first_update(c.get()));
    // The clock starts after the first update, so only the stop itself is measured.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_test_server_stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, PROMPT);
    // An end that comes from the server leaves the client in the error state, not the disconnected
    // one. The status is polled because the client notices the closed connection on its own time.
    EXPECT_TRUE(vt::wait_until([&] { return vnc_get_status(c.get()) == VNC_STATUS_ERROR; }));

    // A new start serves again, the same handle included.
    port = vt::start_test_server(nullptr);
    ASSERT_GT(port, 0);
    // The handle is still in the error state here and connects again without a disconnect first.
    EXPECT_EQ(vnc_connect(c.get(), "127.0.0.1", port, nullptr), 0);
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
}

}  // namespace
