// Several test servers in one process: each has its own port (port 0 picks a free one), mode,
// password and recorder, and the default one behind the exported functions is one of them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rfb_bytes.h"
#include "server/test_server.h"
#include "test_server_raw_client.h"
#include "test_util.h"
#include "vnc_client.h"

namespace {

using vt::Bytes;
using vt::RawClient;
using namespace vt::test_server_wire;
namespace rfb = vt::rfb;

std::string take_events(test_server &server) {
    std::vector<char> buf(10242);
    if (server.events().take_json(buf.data(), static_cast<int>(buf.size())) < 0) return "?";
    return buf.data();
}

// The record of a key press and a pointer move to (xy, xy) without buttons.
std::string key_and_pointer_json(unsigned keysym, unsigned xy) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "[{\"t\":\"key\",\"ks\":%u,\"d\":1},"
                  "{\"t\":\"ptr\",\"x\":%u,\"y\":%u,\"b\":0}]",
                  keysym, xy, xy);
    return text;
}

Bytes bad_encoding_answer() {
    Bytes b = rfb::update_header(1);
    rfb::bytes(b, rfb::rect(0, 0, 8, 8, 9));
    for (uint8_t i = 1; i <= 8; ++i) b.push_back(i);
    return b;
}

class TestServerInstances : public testing::Test {
   protected:
    void TearDown() override {
        vnc_test_server_stop();
        vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL);
    }
};

// Three servers at once, the default one among them, each with a connection open while the
// others serve theirs: every one answers with its own password, mode and size, and records only
// the input its own client sent.
TEST_F(TestServerInstances, EachServesWithItsOwnPortModePasswordAndRecorder) {
    test_server first, second;
    struct Row {
        test_server *server;
        int mode;
        const char *password;
        Bytes server_init;
        Bytes answer;
    };
    Row rows[] = {
        {&default_test_server(), VNC_TEST_MODE_NORMAL, "alpha", expected_server_init(),
         expected_update()},
        {&first, VNC_TEST_MODE_BAD_ENCODING, nullptr, expected_server_init(),
         bad_encoding_answer()},
        {&second, VNC_TEST_MODE_ZERO_SIZE, "gamma", expected_server_init(0, 0), expected_update()},
    };
    std::set<int> ports;
    for (Row &r : rows) {
        ASSERT_EQ(r.server->set_mode(r.mode), 0);
        ASSERT_EQ(r.server->start(0, r.password), 0);
        ASSERT_GT(r.server->port(), 0);
        ports.insert(r.server->port());
    }
    EXPECT_EQ(ports.size(), 3u);
    EXPECT_EQ(vnc_test_server_port(), rows[0].server->port());

    std::vector<std::unique_ptr<RawClient>> clients;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.server->port());
        clients.push_back(std::make_unique<RawClient>(r.server->port()));
        ASSERT_EQ(handshake(*clients.back(), r.password), r.server_init);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        const auto n = static_cast<uint16_t>(i);
        ASSERT_TRUE(clients[i]->send(
            rfb::cat({key_event(1, 'a' + n), pointer_event(0, n, n), update_request()})));
    }
    // The answer comes after the input was recorded: each server reads its client in order.
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(clients[i]->read(rows[i].answer.size()), rows[i].answer);
        EXPECT_EQ(take_events(*rows[i].server),
                  key_and_pointer_json('a' + static_cast<unsigned>(i), static_cast<unsigned>(i)));
    }
}

// The port is reported while the server runs and -1 otherwise, through the export for the
// default server and the same way for an instance of its own.
TEST_F(TestServerInstances, PortIsReportedOnlyWhileRunning) {
    vt::LoopbackListener holder;
    const int taken = holder.port();
    ASSERT_GT(taken, 0);

    test_server own;
    struct Way {
        const char *what;
        int (*port)(test_server &);
        int32_t (*start)(test_server &, int, const char *);
        int32_t (*stop)(test_server &);
    };
    const Way ways[] = {
        {"exported functions", [](test_server &) { return vnc_test_server_port(); },
         [](test_server &, int p, const char *pw) { return vnc_test_server_start(p, pw); },
         [](test_server &) { return vnc_test_server_stop(); }},
        {"own instance", [](test_server &s) { return s.port(); },
         [](test_server &s, int p, const char *pw) { return s.start(p, pw); },
         [](test_server &s) { return s.stop(); }},
    };
    for (const Way &w : ways) {
        SCOPED_TRACE(w.what);
        EXPECT_EQ(w.port(own), -1) << "before any start";
        ASSERT_EQ(w.start(own, 0, nullptr), 0);
        const int port = w.port(own);
        ASSERT_GT(port, 0);
        {
            RawClient c(port);
            EXPECT_EQ(handshake(c, nullptr), expected_server_init());
        }
        // A restart on the port it had takes that port again.
        ASSERT_EQ(w.start(own, port, "pw"), 0);
        EXPECT_EQ(w.port(own), port);
        EXPECT_EQ(w.stop(own), 0);
        EXPECT_EQ(w.port(own), -1) << "after stop";
        EXPECT_FALSE(RawClient(port).ok());
        EXPECT_EQ(w.stop(own), 0);
        EXPECT_EQ(w.port(own), -1) << "after a second stop";
        EXPECT_EQ(w.start(own, taken, nullptr), -1);
        EXPECT_EQ(w.port(own), -1) << "after a failed start";
    }
}

// An instance that goes out of scope while it serves a connection stops: the connection ends and
// the port no longer accepts connections.
TEST_F(TestServerInstances, DestroyingARunningInstanceStopsIt) {
    std::unique_ptr<RawClient> c;
    int port = -1;
    {
        test_server server;
        ASSERT_EQ(server.start(0, nullptr), 0);
        port = server.port();
        c = std::make_unique<RawClient>(port);
        ASSERT_EQ(handshake(*c, nullptr), expected_server_init());
    }
    EXPECT_TRUE(c->closed_by_peer());
    EXPECT_FALSE(RawClient(port).ok());
}

}  // namespace
