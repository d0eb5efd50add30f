// Input sent before a connection ends reaches the server's application, however the connection
// ends. The server here behaves as single-threaded VNC servers do: it writes its first screen
// update to the end before it reads any input, and when a write fails it drops the connection with
// whatever input it has not read. A client that closes while that update is still arriving resets
// the connection, the server's write fails, and the input is lost although TCP had delivered it.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "client/client.h"
#include "raw_server.h"
#include "rfb_bytes.h"
#include "test_util.h"

namespace {

namespace rfb = vt::rfb;
using vt::Bytes;
using namespace std::chrono_literals;

constexpr int CHUNKS = 100;        // the first update, written a chunk at a time...
constexpr size_t CHUNK_RECTS = 8;  // ...of this many 64 x 48 Raw rectangles
constexpr auto CHUNK_PAUSE = 3ms;  // so that writing it takes a few hundred milliseconds
constexpr int RECT_BYTES = 12 + 64 * 48 * 4;

// What the server's application saw of the client's input.
struct Seen {
    bool dropped = false;  // a write failed, so the input was thrown away unread
    int keys = 0;
    int pointers = 0;
    std::string cut_text;
    bool parsed = true;
};

// Counts the client's messages from the end of the handshake to its end of stream.
Seen read_input(int fd) {
    Seen seen;
    Bytes all;
    uint8_t buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.insert(all.end(), buf, buf + n);
    }
    size_t at = 0;
    while (at < all.size()) {
        long len = rfb::client_message_length(all.data() + at, all.size() - at);
        if (len <= 0 || at + static_cast<size_t>(len) > all.size()) {
            seen.parsed = false;
            break;
        }
        Bytes m(all.begin() + at, all.begin() + at + len);
        if (m[0] == 4) ++seen.keys;
        if (m[0] == 5) ++seen.pointers;
        if (m[0] == 6) seen.cut_text += rfb::cut_text(m);
        at += static_cast<size_t>(len);
    }
    return seen;
}

// The server's side: handshake (3.8, None, 64 x 48), the first update written whole a chunk at a
// time, then `tail` (more server messages), then the client's input read to its end of stream.
Seen serve_writer_first(int fd, const Bytes &tail, std::chrono::milliseconds pause = CHUNK_PAUSE) {
    Seen seen;
    bool ok = vt::serve_handshake(fd, 64, 48, "writer first");
    Bytes chunk;
    for (size_t i = 0; i < CHUNK_RECTS; ++i)
        chunk = rfb::cat({chunk, rfb::raw_rect(0, 0, 64, 48, std::vector<uint32_t>(64 * 48))});
    ok = ok && vt::send_all(fd, rfb::update_header(CHUNKS * CHUNK_RECTS));
    for (int i = 0; ok && i < CHUNKS; ++i) {
        ok = vt::send_all(fd, chunk);
        std::this_thread::sleep_for(pause);
    }
    ok = ok && vt::send_all(fd, tail);
    if (ok) return read_input(fd);
    seen.dropped = true;
    return seen;
}

static_assert(RECT_BYTES * CHUNK_RECTS * CHUNKS > 8 << 20, "the update outlasts socket buffers");

// Input sent, then the connection ended in one of the ways a client's connection ends.
struct DeliveryCase {
    const char *name;
    Bytes tail;                               // what the server sends after the first update
    std::function<void(vnc_client *)> input;  // sent at once after connecting
    std::function<void(vnc_client *&)> end;   // ends the connection (may destroy the handle)
    int keys, pointers;
    const char *cut_text;
};

void type_keys(vnc_client *c) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(vnc_send_key(c, 0x61 + i, 1), 0);
        ASSERT_EQ(vnc_send_key(c, 0x61 + i, 0), 0);
    }
}

class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(Delivery, EveryInputSentBeforeTheEndReachesTheServer) {
    const DeliveryCase &dc = GetParam();
    Seen seen;
    vt::RawServer server([&](int fd) { seen = serve_writer_first(fd, dc.tail); });
    vnc_client *c = vnc_create();
    ASSERT_EQ(vnc_connect(c, "127.0.0.1", server.port(), nullptr), 0) << vnc_last_error();
    dc.input(c);
    auto t0 = std::chrono::steady_clock::now();
    dc.end(c);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    server.join();
    vnc_destroy(c);
    EXPECT_FALSE(seen.dropped) << "the client reset the connection while the server wrote";
    EXPECT_TRUE(seen.parsed);
    EXPECT_EQ(seen.keys, dc.keys);
    EXPECT_EQ(seen.pointers, dc.pointers);
    EXPECT_EQ(seen.cut_text, dc.cut_text);
    EXPECT_LT(ms, VNC_DISCONNECT_WAIT_MS + 1500);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, Delivery,
    ::testing::Values(DeliveryCase{"disconnect_after_keys",
                                   {},
                                   type_keys,
                                   [](vnc_client *&c) { EXPECT_EQ(vnc_disconnect(c), 0); },
                                   40,
                                   0,
                                   ""},
                      DeliveryCase{"destroy_after_pointer_and_clipboard",
                                   {},
                                   [](vnc_client *c) {
                                       ASSERT_EQ(vnc_send_pointer(c, 10, 20, 1), 0);
                                       ASSERT_EQ(vnc_send_pointer(c, 10, 20, 0), 0);
                                       ASSERT_EQ(vnc_send_client_cut_text(c, "kept", 4), 0);
                                   },
                                   [](vnc_client *&c) {
                                       vnc_destroy(c);
                                       c = nullptr;
                                   },
                                   0,
                                   2,
                                   "kept"},
                      DeliveryCase{"reconnect_after_keys",
                                   {},
                                   type_keys,
                                   [](vnc_client *&c) {
                                       // The port no longer listens (one connection only): the old
                                       // connection still ends gracefully before the new attempt
                                       // fails.
                                       EXPECT_EQ(vnc_connect(c, "127.0.0.1", 1, nullptr), -1);
                                   },
                                   40,
                                   0,
                                   ""},
                      DeliveryCase{
                          "worker_ends_on_a_bad_encoding",
                          rfb::cat({rfb::update_header(1), rfb::rect(0, 0, 1, 1, 9)}), type_keys,
                          [](vnc_client *&c) {
                              EXPECT_TRUE(vt::wait_until(
                                  [&] { return vnc_get_status(c) == VNC_STATUS_ERROR; }, 10000));
                          },
                          40, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A server that never closes its side (nor reads) costs the disconnect wait and no more. The wait
// is lowered here; its default, VNC_DISCONNECT_WAIT_MS, is checked on a fresh handle elsewhere.
TEST(DeliveryBound, ServerThatNeverClosesCostsAtMostTheDisconnectWait) {
    constexpr int WAIT_MS = 300;
    std::atomic<bool> done{false};
    vt::RawServer server([&](int fd) {
        vt::serve_handshake(fd, 64, 48, "never closes");
        while (!done) std::this_thread::sleep_for(10ms);  // holds the connection open, silent
    });
    vnc_client *c = vnc_create();
    c->settings.disconnect_wait_ms = WAIT_MS;
    ASSERT_EQ(vnc_connect(c, "127.0.0.1", server.port(), nullptr), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_disconnect(c), 0);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    done = true;
    server.join();
    vnc_destroy(c);
    EXPECT_GE(ms, WAIT_MS - 50);  // it did wait for the server's close
    EXPECT_LT(ms, WAIT_MS + 700);
}

// Another thread's send is blocked because the server is busy writing and reads nothing for a
// while. The keys sent before it were reported as sent and wait in the socket buffers; the
// disconnect must still end so that the server gets to read them, not reset the connection while
// the server writes.
TEST(DeliveryBound, KeysSentBeforeABlockedSendSurviveTheDisconnect) {
    Seen seen;
    // The first update takes about 1.5 s to write; the server reads nothing until then.
    vt::RawServer server([&](int fd) { seen = serve_writer_first(fd, {}, 15ms); });
    vnc_client *c = vnc_create();
    // Well past the server's writing even on a loaded machine: the test is about the keys
    // arriving, not about the bound (which ServerThatNeverCloses... checks).
    constexpr int WAIT_MS = 4000;
    c->settings.disconnect_wait_ms = WAIT_MS;
    ASSERT_EQ(vnc_connect(c, "127.0.0.1", server.port(), nullptr), 0) << vnc_last_error();
    type_keys(c);
    const std::string big(16 << 20, 'x');  // more than both socket buffers hold
    std::atomic<int> cut_result{99};
    std::thread sender([&] {
        cut_result = vnc_send_client_cut_text(c, big.data(), static_cast<int>(big.size()));
    });
    std::this_thread::sleep_for(100ms);  // the cut text now waits for buffer space
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vnc_disconnect(c), 0);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    sender.join();
    server.join();
    vnc_destroy(c);
    EXPECT_EQ(cut_result.load(), -1);  // cut short by the disconnect, and reported so
    EXPECT_FALSE(seen.dropped) << "the client reset the connection while the server wrote";
    EXPECT_EQ(seen.keys, 40);
    EXPECT_LT(ms, WAIT_MS + 1500);
}

}  // namespace
