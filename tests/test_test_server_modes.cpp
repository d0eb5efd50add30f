// The test server's scripted faults: the exact bytes of each, the library's client driven into
// the matching failure, and the rules for choosing and keeping a mode.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "rfb_bytes.h"
#include "test_server_raw_client.h"
#include "test_util.h"
#include "vnc_client.h"

namespace {

using vt::Bytes;
using vt::RawClient;
using namespace vt::test_server_wire;
namespace rfb = vt::rfb;

// Frees the handle on each way out of a test, also when a failed ASSERT returns early. unique_ptr
// skips the deleter for a null pointer, so a Client that was never connected needs no special
// care.
struct ClientDeleter {
    void operator()(vnc_client *c) const { vnc_destroy(c); }
};
using Client = std::unique_ptr<vnc_client, ClientDeleter>;

// Not incremental, from 0,0, with the size in big-endian pairs: 2 * 256 + 128 = 640 wide and 1 *
// 256 + 224 = 480 high.
const Bytes FULL_REQUEST = {rfb::UPDATE_REQUEST, 0, 0, 0, 0, 0, 2, 128, 1, 224};

// Connects the library's client; the result of vnc_connect.
int connect_client(Client &c, int port, const char *password) {
    // reset destroys any handle the Client held before. The new one stays with the caller even
    // when the connection fails, so its status can still be read.
    c.reset(vnc_create());
    return vnc_connect(c.get(), "127.0.0.1", port, password);
}

// Most faults reach the client only after vnc_connect has returned 0, so the status is polled;
// false means that the wait ran out.
bool ends_in_error(vnc_client *c) {
    return vt::wait_until([c] { return vnc_get_status(c) == VNC_STATUS_ERROR; });
}

class TestServerModes : public testing::Test {
   protected:
    // A fatal failure here makes gtest skip the test body, so no test runs with a mode left over
    // from another.
    void SetUp() override { ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL), 0); }
    void TearDown() override {
        // Stopping does not reset the mode, so it is set back separately for whatever test runs
        // next in the process.
        vnc_test_server_stop();
        vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL);
    }
};

TEST_F(TestServerModes, FaultAnswersOnTheWire) {
    // An update with one rectangle of 8x8 at 0,0 whose encoding is 9, then eight filler bytes.
    const Bytes bad_encoding = {0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 0, 8,
                                0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    // One 16x16 rectangle in encoding 2 (RRE) that announces 0x00FFFFFF = 16777215 subrects,
    // though it has only 256 pixels. The last four bytes are the background pixel.
    const Bytes rre_overflow = {0, 0, 0, 1, 0, 0,    0,    0,    0,    16,   0,    16,
                                0, 0, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0xFF};
    // An 8x8 Raw rectangle needs 64 pixels of four bytes, 256 in all. The loop below adds only 40
    // pixels, 160 bytes, so the message ends 96 bytes short.
    Bytes truncated_raw = {0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 0, 8, 0, 0, 0, 0};
    for (int i = 0; i < 40; ++i) rfb::bytes(truncated_raw, Bytes{0, 0, 0xFF, 0xFF});

    struct Case {
        int mode;
        const Bytes *answer;
    };
    // These two faults leave the connection open, so one client can meet each of them twice. Both
    // answers are 24 bytes long, and a surplus byte in the first would shift the second read.
    for (const Case &k : {Case{VNC_TEST_MODE_BAD_ENCODING, &bad_encoding},
                          Case{VNC_TEST_MODE_RRE_OVERFLOW, &rre_overflow}}) {
        SCOPED_TRACE(k.mode);
        ASSERT_EQ(vnc_test_server_set_mode(k.mode), 0);
        const int port = vt::start_test_server(nullptr);
        RawClient c(port);
        ASSERT_EQ(handshake(c, nullptr), expected_server_init());
        // Input before and after the fault is recorded; a later request meets the fault again.
        ASSERT_TRUE(c.send(rfb::cat({key_event(1, 0x61), FULL_REQUEST})));
        EXPECT_EQ(c.read(k.answer->size()), *k.answer);
        ASSERT_TRUE(c.send(rfb::cat({pointer_event(2, 5, 6), FULL_REQUEST})));
        EXPECT_EQ(c.read(k.answer->size()), *k.answer);
        // The pointer event was sent ahead of the second request, so once that request's answer
        // has been read the server has already recorded it. No wait is needed here.
        EXPECT_EQ(events(),
                  "[{\"t\":\"key\",\"ks\":97,\"d\":1},{\"t\":\"ptr\",\"x\":5,\"y\":6,\"b\":2}]");
        vnc_test_server_stop();
    }

    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_TRUNCATED_RAW), 0);
    int port = vt::start_test_server(nullptr);
    // One server run serves both rounds: the fault ends the connection but not the server, and the
    // next client gets the same 176 bytes before its own close.
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        RawClient c(port);
        ASSERT_EQ(handshake(c, nullptr), expected_server_init());
        ASSERT_TRUE(c.send(FULL_REQUEST));
        EXPECT_EQ(c.read(truncated_raw.size()), truncated_raw);
        EXPECT_TRUE(c.closed_by_peer());
    }
    vnc_test_server_stop();

    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_HUGE_CUT_TEXT), 0);
    port = vt::start_test_server(nullptr);
    {
        RawClient c(port);
        ASSERT_EQ(handshake(c, nullptr), expected_server_init());
        ASSERT_TRUE(c.send(FULL_REQUEST));
        // ServerCutText, type 3, with three bytes of padding and the length 0x00100000 = 1048576.
        EXPECT_EQ(c.read(8), (Bytes{3, 0, 0, 0, 0x00, 0x10, 0x00, 0x00}));
        const Bytes text = c.read(1u << 20);
        ASSERT_EQ(text.size(), 1u << 20);
        size_t wrong = 0;
        // Each byte is the low eight bits of its index, so byte 257 is 1. Mismatches are counted
        // rather than checked one by one, which gives one failure instead of up to a million.
        for (size_t i = 0; i < text.size(); ++i) wrong += text[i] != static_cast<uint8_t>(i);
        EXPECT_EQ(wrong, 0u);
    }
    vnc_test_server_stop();

    // A zero size in ServerInit, everything else as usual, and default answers afterwards.
    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_ZERO_SIZE), 0);
    port = vt::start_test_server(nullptr);
    RawClient c(port);
    EXPECT_EQ(handshake(c, nullptr), expected_server_init(0, 0));
    ASSERT_TRUE(c.send(FULL_REQUEST));
    const Bytes update = c.read(UPDATE_SIZE);
    ASSERT_EQ(update.size(), UPDATE_SIZE);
    // Type 0, padding, and a count of two rectangles: the head of the default update, where the
    // scripted faults above send one rectangle or a clipboard text.
    EXPECT_EQ(Bytes(update.begin(), update.begin() + 4), (Bytes{0, 0, 0, 2}));
}

TEST_F(TestServerModes, EachFaultDrivesTheClientIntoItsFailure) {
    struct Case {
        int mode;
        const char *text;
        // True when the fault already sits in ServerInit, so vnc_connect itself returns -1. The
        // other faults answer an update request and show only after a successful connect.
        bool at_connect;
    };
    const Case cases[] = {
        {VNC_TEST_MODE_BAD_ENCODING, "Unsupported encoding 9 from server", false},
        {VNC_TEST_MODE_RRE_OVERFLOW, "RRE subrect count too large", false},
        {VNC_TEST_MODE_HUGE_CUT_TEXT, "ServerCutText too large", false},
        {VNC_TEST_MODE_ZERO_SIZE, "Server reported a zero-size framebuffer", true},
        {VNC_TEST_MODE_TRUNCATED_RAW, "Connection lost during framebuffer update", false},
    };
    for (const Case &k : cases) {
        // The cast gives both list elements the type const char *; a bare nullptr beside a string
        // literal would leave the element type undeducible.
        for (const char *password : {static_cast<const char *>(nullptr), "sesame"}) {
            SCOPED_TRACE(testing::Message()
                         << k.text << (password ? " with" : " without") << " password");
            ASSERT_EQ(vnc_test_server_set_mode(k.mode), 0);
            const int port = vt::start_test_server(password);
            ASSERT_GT(port, 0);
            // Every connection meets the fault again.
            for (int connection = 0; connection < 2; ++connection) {
                Client c;
                if (k.at_connect) {
                    EXPECT_EQ(connect_client(c, port, password), -1);
                } else {
                    ASSERT_EQ(connect_client(c, port, password), 0);
                    EXPECT_TRUE(ends_in_error(c.get()));
                }
                EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_ERROR);
                // vnc_last_error takes no handle, so the text is read before another call can fail
                // and replace it.
                EXPECT_STREQ(vnc_last_error(), k.text);
            }
            vnc_test_server_stop();
        }
    }
}

TEST_F(TestServerModes, SetModeRejectsValuesOutsideTheRange) {
    // A mode other than the default is set first, so that the client's RRE error at the end proves
    // the rejected calls neither stored their value nor fell back to normal.
    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_RRE_OVERFLOW), 0);
    for (int bad : {-1, 6, INT_MIN, INT_MAX}) EXPECT_EQ(vnc_test_server_set_mode(bad), -1) << bad;
    const int port = vt::start_test_server(nullptr);
    Client c;
    ASSERT_EQ(connect_client(c, port, nullptr), 0);
    EXPECT_TRUE(ends_in_error(c.get()));
    EXPECT_STREQ(vnc_last_error(), "RRE subrect count too large");
}

TEST_F(TestServerModes, ModeSurvivesStopAndStartUntilSetBack) {
    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_BAD_ENCODING), 0);  // no server running
    // The mode is not set again inside the loop, so the second run can fail this way only if the
    // mode outlived the stop.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const int port = vt::start_test_server(nullptr);
        Client c;
        ASSERT_EQ(connect_client(c, port, nullptr), 0);
        EXPECT_TRUE(ends_in_error(c.get()));
        EXPECT_STREQ(vnc_last_error(), "Unsupported encoding 9 from server");
        vnc_test_server_stop();
    }
    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL), 0);
    const int port = vt::start_test_server(nullptr);
    Client c;
    ASSERT_EQ(connect_client(c, port, nullptr), 0);
    // The text is 19 characters long and the zeroed buffer holds 32, so it stays terminated. The
    // server sends it after the second update of a connection, hence the polling, and its arrival
    // shows that ordinary updates got through.
    EXPECT_TRUE(vt::wait_until([&] {
        char buf[32] = {};
        return vnc_get_clipboard_text(c.get(), buf, sizeof buf) == 19 &&
               std::string(buf) == "TarnwickMockCutText";
    }));
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_CONNECTED);
}

TEST_F(TestServerModes, ChangeAppliesFromTheNextConnection) {
    const int port = vt::start_test_server(nullptr);
    Client first;
    ASSERT_EQ(connect_client(first, port, nullptr), 0);
    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_TRUNCATED_RAW), 0);
    // The connected client keeps receiving default updates after the change.
    int x, y, w, h;
    for (int i = 0; i < 3; ++i) {
        // The unchecked call uses up a rectangle that is already pending, so the wait below needs
        // an update that arrived later.
        vnc_get_dirty_rect(first.get(), &x, &y, &w, &h);
        EXPECT_TRUE(
            vt::wait_until([&] { return vnc_get_dirty_rect(first.get(), &x, &y, &w, &h); }));
    }
    EXPECT_EQ(vnc_get_status(first.get()), VNC_STATUS_CONNECTED);
    // The server handles one connection at a time, so the first client has to leave before the
    // second can be served.
    ASSERT_EQ(vnc_disconnect(first.get()), 0);

    Client second;
    ASSERT_EQ(connect_client(second, port, nullptr), 0);
    EXPECT_TRUE(ends_in_error(second.get()));
    EXPECT_STREQ(vnc_last_error(), "Connection lost during framebuffer update");
}

}  // namespace
