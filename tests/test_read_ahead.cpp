// The receiving thread between a stream and its socket: the bytes keep their order while the
// thread comes and goes between reads, every byte counts once as arrived wherever it waits, and
// an idle thread lets go of what it holds. (The stream's own cases run through it too, in
// test_input_stream.cpp.)
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/in_stream.h"
#include "net/read_ahead.h"

namespace {

using Clock = std::chrono::steady_clock;

struct AheadPair {
    int fd[2] = {-1, -1};
    socket_source source;
    read_ahead_source ahead;
    vnc_in_stream in;
    explicit AheadPair(size_t ring) : ahead(ring) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        source.set_fd(fd[0]);
        ahead.set_inner(&source);
        in_attach(&in, &ahead);
    }
    ~AheadPair() {
        ahead.stop();
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    return b;
}

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(ReadAhead, TheBytesKeepTheirOrderWhileTheThreadComesAndGoes) {
    for (size_t ring : {size_t{1000}, size_t{4096}, size_t{65536}}) {
        SCOPED_TRACE(ring);
        AheadPair p(ring);
        const std::vector<uint8_t> src = pattern(600000);
        std::thread writer([&] {
            for (size_t off = 0; off < src.size(); off += 3000)
                if (send(p.fd[1], src.data() + off, std::min<size_t>(3000, src.size() - off),
                         MSG_NOSIGNAL) < 0)
                    return;
        });
        size_t off = 0;
        for (int i = 0; off < src.size(); ++i) {
            // Every few reads the thread stops (what its ring holds is read first) or starts.
            if (i % 7 == 3) p.ahead.stop();
            if (i % 7 == 5) {
                ASSERT_TRUE(p.ahead.start());
            }
            const size_t n = std::min<size_t>(src.size() - off, i % 3 == 0 ? 70000 : 1 + i % 900);
            std::vector<uint8_t> got(n);
            ASSERT_EQ(in_read_within(&p.in, got.data(), n, 5000), 0) << "at " << off;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), src.begin() + off)) << "at " << off;
            off += n;
        }
        writer.join();
    }
}

// sync_with_server takes the count of bytes arrived as the line between updates that came before
// a request and those that may answer it: a byte counted twice, or not at all, while the thread
// moves it from the socket to its ring would move that line.
TEST(ReadAhead, EveryByteCountsOnceAsArrivedWhereverItWaits) {
    AheadPair p(4096);
    ASSERT_TRUE(p.ahead.start());
    const std::vector<uint8_t> src = pattern(60000);
    ASSERT_EQ(send(p.fd[1], src.data(), src.size(), 0), static_cast<ssize_t>(src.size()));
    std::vector<uint8_t> got(997);
    for (size_t off = 0; off + got.size() <= src.size(); off += got.size()) {
        ASSERT_EQ(in_read_within(&p.in, got.data(), got.size(), 5000), 0);
        for (int k = 0; k < 20; ++k) ASSERT_EQ(in_arrived_by_now(&p.in), src.size()) << off;
    }
}

TEST(ReadAhead, AnIdleThreadEndsAndLetsItsRingGo) {
    AheadPair p(65536);
    ASSERT_TRUE(p.ahead.start());
    ASSERT_EQ(send(p.fd[1], "abc", 3, 0), 3);
    char got[3];
    ASSERT_EQ(in_read_within(&p.in, got, 3, 5000), 0);
    ASSERT_TRUE(wait_for([&] { return !p.ahead.running(); }, std::chrono::seconds(5)));
    // The ring is kept for the next thread until a trim lets it go.
    short events = 0;
    EXPECT_EQ(in_poll(&p.in, 20, &events), 0);
    EXPECT_TRUE(p.ahead.holds_resources());
    p.ahead.trim();
    EXPECT_FALSE(p.ahead.holds_resources());
    // Without the thread the reads go straight to the socket, and the thread starts again.
    ASSERT_EQ(send(p.fd[1], "de", 2, 0), 2);
    ASSERT_EQ(in_read_within(&p.in, got, 2, 5000), 0);
    EXPECT_EQ(std::string(got, 2), "de");
    EXPECT_TRUE(p.ahead.start());
    ASSERT_EQ(send(p.fd[1], "f", 1, 0), 1);
    ASSERT_EQ(in_read_within(&p.in, got, 1, 5000), 0);
    EXPECT_EQ(got[0], 'f');
}

// A stop ends a thread that waits for room in a full ring, and one that waits for the socket (a
// byte now and then keeps it from ending by itself).
TEST(ReadAhead, AStopEndsTheThreadWhateverItWaitsFor) {
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "full ring" : "waiting for the socket");
        AheadPair p(4096);
        ASSERT_TRUE(p.ahead.start());
        std::atomic<bool> done{false};
        std::thread writer;
        if (full) {
            const std::vector<uint8_t> src = pattern(60000);
            ASSERT_EQ(send(p.fd[1], src.data(), src.size(), 0), static_cast<ssize_t>(src.size()));
        } else {
            writer = std::thread([&] {
                while (!done && send(p.fd[1], "x", 1, MSG_NOSIGNAL) == 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            p.ahead.stop();
            stopped = true;
        });
        EXPECT_TRUE(wait_for([&] { return stopped.load(); }, std::chrono::seconds(2)));
        done = true;
        if (!stopped) {
            // Let a thread that missed the stop go on, so that the test ends.
            std::vector<uint8_t> sink(70000);
            while (!stopped) in_read_within(&p.in, sink.data(), 1, 100);
        }
        stopper.join();
        if (writer.joinable()) writer.join();
        EXPECT_FALSE(p.ahead.running());
    }
}

// While the thread runs, a wait with nothing arriving lasts its time-out, and one that something
// arrives in ends then.
TEST(ReadAhead, WaitsKeepTheirTimeOutWhileTheThreadRuns) {
    AheadPair p(4096);
    ASSERT_TRUE(p.ahead.start());
    short events = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(in_poll(&p.in, 20, &events), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(19));
    ASSERT_TRUE(p.ahead.start());  // in case it ended meanwhile
    uint8_t b;
    t0 = Clock::now();
    EXPECT_EQ(in_read_within(&p.in, &b, 1, 30), -1);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(29));
    ASSERT_TRUE(p.ahead.start());
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        send(p.fd[1], "z", 1, MSG_NOSIGNAL);
    });
    t0 = Clock::now();
    EXPECT_EQ(in_poll(&p.in, 5000, &events), 1);
    EXPECT_TRUE(events & POLLIN);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
    late.join();
}

// Once the thread has seen the end of the stream it is not started again for it, and the end
// comes after every byte before it.
TEST(ReadAhead, TheEndOfTheStreamComesAfterTheBytesBeforeIt) {
    AheadPair p(4096);
    const std::vector<uint8_t> src = pattern(3000);
    ASSERT_EQ(send(p.fd[1], src.data(), src.size(), 0), static_cast<ssize_t>(src.size()));
    close(p.fd[1]);
    p.fd[1] = -1;
    ASSERT_TRUE(p.ahead.start());
    ASSERT_TRUE(wait_for([&] { return !p.ahead.running(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(p.ahead.start());
    EXPECT_FALSE(in_peer_gone(&p.in));  // its bytes are still there to read
    std::vector<uint8_t> got(src.size());
    ASSERT_EQ(in_read_within(&p.in, got.data(), got.size(), 5000), 0);
    EXPECT_EQ(got, src);
    EXPECT_TRUE(in_peer_gone(&p.in));
    EXPECT_EQ(in_read_within(&p.in, got.data(), 1, 5000), -1);
}

}  // namespace
