// The receiving thread between a stream and its socket: the bytes keep their order while the
// thread comes and goes between reads, every byte counts once as arrived wherever it waits, and
// an idle thread lets go of what it holds. (The stream's own cases run through it too, in
// test_input_stream.cpp.)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
    // The reader, waiting on the idle stream, joins the ended thread; a trim lets the ring go.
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

TEST(ReadAhead, AStopEndsTheThreadPromptlyWhenNothingArrives) {
    AheadPair p(4096);
    ASSERT_TRUE(p.ahead.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto t0 = Clock::now();
    p.ahead.stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(p.ahead.running());
    EXPECT_FALSE(p.ahead.holds_resources());
}

// Once the thread has seen the end of the stream it is not started again for it, and the end
// comes after every byte before it.
TEST(ReadAhead, TheEndOfTheStreamComesAfterTheBytesBeforeIt) {
    AheadPair p(4096);
    ASSERT_TRUE(p.ahead.start());
    const std::vector<uint8_t> src = pattern(3000);
    ASSERT_EQ(send(p.fd[1], src.data(), src.size(), 0), static_cast<ssize_t>(src.size()));
    close(p.fd[1]);
    p.fd[1] = -1;
    ASSERT_TRUE(wait_for([&] { return !p.ahead.running(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(p.ahead.start());
    EXPECT_FALSE(in_peer_gone(&p.in));  // its bytes are still there to read
    std::vector<uint8_t> got(src.size());
    ASSERT_EQ(in_read_within(&p.in, got.data(), got.size(), 5000), 0);
    EXPECT_EQ(got, src);
    EXPECT_TRUE(in_peer_gone(&p.in));
    uint8_t b;
    EXPECT_EQ(in_read_within(&p.in, &b, 1, 5000), -1);
}

}  // namespace
