// The text a failed rectangle leaves is the framing's own, whatever a caller reports meanwhile on
// the same handle: a caller's error during a decode must not pass for a decoder's text.
#include <gtest/gtest.h>

#include <string>

#include "client/client.h"
#include "rfb_bytes.h"
#include "scripted_peer.h"
#include "test_util.h"

namespace {

namespace rfb = vt::rfb;

TEST(FailureText, ACallersErrorDuringADecodeDoesNotReplaceFailedToDecodeRect) {
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    // A Raw rectangle whose pixels never come: the decoder times out with no text of its own.
    peer.wait_count(rfb::UPDATE_REQUEST, 1)
        .send(rfb::cat({rfb::update_header(1), rfb::rect(0, 0, 8, 8, 0)}))
        .stall(9000);
    peer.start();
    auto client = vt::make_client();
    ASSERT_EQ(vt::connect_client(client.get(), peer), 0);
    ASSERT_TRUE(peer.wait_for_count(rfb::UPDATE_REQUEST, 1));
    // Inside the rectangle's 5 s wait, the caller makes a mistake of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the header has arrived
    EXPECT_EQ(vnc_type_text(client.get(), "\xff"), -1);
    EXPECT_STREQ(vnc_last_error(), "Invalid UTF-8 in vnc_type_text");
    ASSERT_TRUE(vt::wait_until(
        [&] { return vnc_get_status(client.get()) == VNC_STATUS_ERROR && client->conn.sock == -1; },
        8000));
    EXPECT_STREQ(vnc_last_error(), "Failed to decode rect");
}

}  // namespace
