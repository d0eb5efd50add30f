// The test server's start, stop, mode and event calls made from several threads at once while a
// raw client keeps connecting: no call may block, every start and stop must succeed, and one
// final stop must leave no server thread and no socket behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "test_server_raw_client.h"
#include "test_util.h"
#include "vnc_client.h"

namespace {

using vt::RawClient;
using namespace vt::test_server_wire;

// Entries of a /proc/self directory: open descriptors or the process's threads.
int count_entries(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}
int open_fds() {
    return count_entries("/proc/self/fd") - 1;  // less the descriptor that opendir holds
}
int threads() {
    return count_entries("/proc/self/task");
}

TEST(TestServerThreads, StartAndStopFromFourThreadsAtOnce) {
    constexpr int CALLERS = 4, ROUNDS = 150;
    ASSERT_EQ(vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL), 0);
    // One start and stop first, so that whatever a first thread creation sets up is in the counts;
    // the port that the system picks is the one every later start takes again.
    ASSERT_EQ(vnc_test_server_start(0, nullptr), 0);
    const int port = vnc_test_server_port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(vnc_test_server_stop(), 0);
    const int fds_before = open_fds(), threads_before = threads();

    std::atomic<int> finished{0}, failed_starts{0}, failed_stops{0}, other_failures{0};
    std::atomic<bool> callers_done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < CALLERS; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round) {
                // Each caller mixes starts (with and without a password) with lone stops, so
                // starts meet running servers, stops meet starts, and stops meet stops.
                if ((t + round) % 3 != 0) {
                    if (vnc_test_server_start(port, t % 2 != 0 ? "pw" : nullptr) != 0)
                        ++failed_starts;
                }
                if (vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL) != 0) ++other_failures;
                char buf[64];
                if (vnc_test_server_get_events(buf, sizeof buf) < 0) ++other_failures;
                if (round % 2 == t % 2) std::this_thread::yield();
                if (vnc_test_server_stop() != 0) ++failed_stops;
            }
            ++finished;
        });
    }
    // A client that connects meanwhile, so that stops also meet a connection being served.
    workers.emplace_back([&] {
        while (!callers_done) {
            RawClient c(port);
            if (c.ok()) (void)handshake(c, nullptr);
        }
        ++finished;
    });

    // A stop that blocks for good cannot be joined: report it and end the process.
    const bool callers_returned = vt::wait_until([&] { return finished.load() == CALLERS; }, 60000);
    callers_done = true;
    if (!callers_returned ||
        !vt::wait_until([&] { return finished.load() == CALLERS + 1; }, 10000)) {
        ADD_FAILURE() << "test server calls still blocked after 60 s";
        std::fflush(stdout);
        std::_Exit(1);
    }
    for (std::thread &w : workers) w.join();

    EXPECT_EQ(failed_starts.load(), 0);
    EXPECT_EQ(failed_stops.load(), 0);
    EXPECT_EQ(other_failures.load(), 0);
    // The last call of every caller was a stop: nothing may still listen, serve or be open.
    EXPECT_EQ(vnc_test_server_stop(), 0);
    EXPECT_FALSE(RawClient(port).ok());
    EXPECT_EQ(open_fds(), fds_before);
    // A joined thread leaves /proc a moment after the join returns.
    EXPECT_TRUE(vt::wait_until([&] { return threads() == threads_before; }, 2000))
        << threads() << " threads, " << threads_before << " before";
    // And the server starts and serves again as usual.
    ASSERT_EQ(vnc_test_server_start(port, nullptr), 0);
    {
        RawClient c(port);
        ASSERT_EQ(handshake(c, nullptr), expected_server_init());
        ASSERT_TRUE(c.send(update_request()));
        EXPECT_EQ(c.read(UPDATE_SIZE), expected_update());
    }
    EXPECT_EQ(vnc_test_server_stop(), 0);
}

}  // namespace
