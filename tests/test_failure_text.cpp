// The text a failed rectangle leaves is the framing's own, whatever a caller reports meanwhile on
// the same handle: a caller's error during a decode must not pass for a decoder's text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/client.h"
#include "rfb_bytes.h"
#include "scripted_peer.h"
#include "test_util.h"

namespace {

namespace rfb = vt::rfb;

// True while the worker holds the screen's lock, as it does from a rectangle's header to its end.
bool worker_inside_a_rect(vnc_client *c) {
    if (!c->screen.lock.try_lock()) return true;
    c->screen.lock.unlock();
    return false;
}

TEST(FailureText, ACallersErrorDuringADecodeDoesNotReplaceFailedToDecodeRect) {
    constexpr int READ_TIMEOUT_MS = 1000;  // the default 5 s, lowered
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    // A Raw rectangle whose pixels never come: the decoder times out with no text of its own.
    peer.wait_count(rfb::UPDATE_REQUEST, 1)
        .send(rfb::cat({rfb::update_header(1), rfb::rect(0, 0, 8, 8, 0)}))
        .stall(9000);
    peer.start();
    auto client = vt::make_client();
    client->settings.read_timeout_ms = READ_TIMEOUT_MS;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(vt::connect_client(client.get(), peer), 0);
    ASSERT_TRUE(peer.wait_for_count(rfb::UPDATE_REQUEST, 1));
    // Inside the rectangle's wait for its pixels, the caller makes a mistake of its own.
    ASSERT_TRUE(vt::wait_until([&] { return worker_inside_a_rect(client.get()); }));
    EXPECT_EQ(vnc_type_text(client.get(), "\xff"), -1);
    EXPECT_STREQ(vnc_last_error(), "Invalid UTF-8 in vnc_type_text");
    ASSERT_TRUE(vt::wait_until(
        [&] { return vnc_get_status(client.get()) == VNC_STATUS_ERROR && client->conn.sock == -1; },
        8000));
    EXPECT_GE(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count(),
        READ_TIMEOUT_MS);
    EXPECT_STREQ(vnc_last_error(), "Failed to decode rect");
}

}  // namespace
