// Exact-length socket transfer: lengths, time-outs, a peer that goes away, and signals that
// interrupt the waits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "signal_storm.h"
#include "vnc_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, cut down rather than rounded. The steady clock does not jump when the system
// time is set.
long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Owns both ends of a connected pair. An end closed early is marked -1, or the destructor would
// close that number again after something else may have taken it.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void close_end(int i) {
        close(fd[i]);
        fd[i] = -1;
    }
};

// A length of 0 has to succeed before the descriptor, the buffer or the time-out matters: -1 would
// fail in any system call.
TEST(Transport, ZeroLengthSucceedsWithoutTouchingTheDescriptor) {
    char b = 0;
    EXPECT_EQ(vnc_sock_read_exact(-1, &b, 0, 100), 0);
    EXPECT_EQ(vnc_sock_write_exact(-1, &b, 0), 0);
    EXPECT_EQ(vnc_sock_read_exact(12345, nullptr, 0, -1), 0);
}

// The first read finds an empty socket. The second finds its 4 bytes already queued, because the
// write returned before it started, so it needs no waiting.
TEST(Transport, TimeoutZeroFailsAtOnceWhenNothingWaitsAndReadsWhatDoes) {
    SocketPair sp;
    uint8_t buf[4] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(vnc_sock_read_exact(sp.fd[0], buf, 4, 0), -1);
    EXPECT_LT(ms_since(t0), 1000);

    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(vnc_sock_write_exact(sp.fd[1], data, 4), 0);
    EXPECT_EQ(vnc_sock_read_exact(sp.fd[0], buf, 4, 0), 0);
    EXPECT_EQ(std::memcmp(buf, data, 4), 0);
}

// Single bytes about 5 ms apart force the read to go on after a short count until it has 6.
TEST(Transport, ReadCollectsBytesSentInPieces) {
    SocketPair sp;
    uint8_t buf[6] = {};
    std::thread writer([&] {
        for (uint8_t i = 1; i <= 6; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(vnc_sock_write_exact(sp.fd[1], &i, 1), 0);
        }
    });
    EXPECT_EQ(vnc_sock_read_exact(sp.fd[0], buf, 6, 2000), 0);
    writer.join();
    const uint8_t want[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(buf, want, 6), 0);
}

TEST(Transport, NegativeTimeoutWaitsForDataAndForClose) {
    SocketPair sp;
    uint8_t buf[3] = {};
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const uint8_t data[3] = {7, 8, 9};
        vnc_sock_write_exact(sp.fd[1], data, 3);
    });
    EXPECT_EQ(vnc_sock_read_exact(sp.fd[0], buf, 3, -1), 0);
    writer.join();
    EXPECT_EQ(buf[2], 9);

    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sp.close_end(1);
    });
    // Nothing is sent this time, so only the end of file from closing fd[1] can end a wait that
    // has no limit.
    EXPECT_EQ(vnc_sock_read_exact(sp.fd[0], buf, 3, -1), -1);
    closer.join();
}

// The 3 bytes queued before the close are still delivered, then the end of file comes with 5 of 8
// missing. The result is a plain -1, yet the buffer keeps what came.
TEST(Transport, PeerClosingMidReadFailsAndKeepsTheBytesReceived) {
    SocketPair sp;
    const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
    ASSERT_EQ(vnc_sock_write_exact(sp.fd[1], data, 3), 0);
    sp.close_end(1);
    uint8_t buf[8] = {};
    EXPECT_EQ(vnc_sock_read_exact(sp.fd[0], buf, 8, 1000), -1);
    EXPECT_EQ(std::memcmp(buf, data, 3), 0);
}

// The default action of SIGPIPE would end the whole test process, not just fail this check.
TEST(Transport, WriteToAClosedPeerFailsWithoutSigpipe) {
    SocketPair sp;
    sp.close_end(1);
    std::vector<uint8_t> data(1 << 16, 0x5A);
    EXPECT_EQ(vnc_sock_write_exact(sp.fd[0], data.data(), data.size()), -1);
}

TEST(Transport, SignalsDoNotFailAWaitingRead) {
    InterruptingSignal handler;
    SocketPair sp;
    // The counter is global and may already have been raised, so the check at the end uses the
    // difference.
    const int before = g_interrupting_signals;
    for (int timeout : {3000, -1}) {
        SCOPED_TRACE(timeout);
        uint8_t buf[8] = {};
        // The call returns 0 or -1 here, so -2 means that it has not returned yet.
        std::atomic<int> result{-2};
        std::thread reader([&] { result = vnc_sock_read_exact(sp.fd[0], buf, 8, timeout); });
        {
            // Signals arrive in both stages of the read: with nothing received, and with 3 of 8
            // bytes in.
            SignalStorm storm(reader.native_handle());
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            const uint8_t first[3] = {1, 2, 3};
            EXPECT_EQ(vnc_sock_write_exact(sp.fd[1], first, 3), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            const uint8_t rest[5] = {4, 5, 6, 7, 8};
            EXPECT_EQ(vnc_sock_write_exact(sp.fd[1], rest, 5), 0);
            reader.join();
        }
        EXPECT_EQ(result, 0);
        const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(std::memcmp(buf, want, 8), 0);
    }
    EXPECT_GT(g_interrupting_signals - before, 10)
        << "the signals must actually have been delivered";
}

// Nothing is ever written to the pair, so only the 300 ms can end the read. The lower bound of 250
// leaves some slack for measuring.
TEST(Transport, SignalsKeepTheTimeoutBounded) {
    InterruptingSignal handler;
    SocketPair sp;
    uint8_t buf[1];
    std::atomic<int> result{-2};
    std::atomic<long long> elapsed{0};
    std::thread reader([&] {
        auto t0 = Clock::now();
        result = vnc_sock_read_exact(sp.fd[0], buf, 1, 300);
        elapsed = ms_since(t0);
    });
    {
        SignalStorm storm(reader.native_handle());
        reader.join();
    }
    EXPECT_EQ(result, -1);
    // Not cut short by the first signal, and not restarted from scratch by each one.
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 3000);
}

TEST(Transport, SignalsDoNotFailABlockedWrite) {
    InterruptingSignal handler;
    SocketPair sp;
    int small = 4096;
    // The kernel may adjust the requested size, so the room is measured by filling it, not
    // computed from 4096.
    setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Fill the socket first, so that the write blocks before it has sent a byte: a signal then
    // interrupts it with nothing sent (EINTR) rather than with a short count.
    size_t filled = 0;
    uint8_t zeros[512] = {};
    // MSG_DONTWAIT makes send return -1 instead of blocking when the room runs out, which ends the
    // loop.
    for (ssize_t n; (n = send(sp.fd[0], zeros, sizeof zeros, MSG_DONTWAIT)) > 0;)
        filled += static_cast<size_t>(n);
    ASSERT_GT(filled, 0u);

    std::vector<uint8_t> data(1 << 20);
    // i * 7 alone repeats every 256 bytes. The shift adds 1 per 4096, so byte 0 is 0 and byte 4096
    // is 1, and a lost or doubled block shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    std::atomic<int> result{-2};
    std::thread writer([&] { result = vnc_sock_write_exact(sp.fd[0], data.data(), data.size()); });
    std::vector<uint8_t> fill(filled), got(data.size());
    {
        SignalStorm storm(writer.native_handle());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(result, -2) << "the write must still be waiting for room";
        // A stream keeps its order: the filler must be taken out in full before the first byte of
        // data appears.
        EXPECT_EQ(vnc_sock_read_exact(sp.fd[1], fill.data(), filled, 5000), 0);
        size_t have = 0;
        while (have < got.size()) {
            // Drain slowly, so that the writer keeps blocking in send.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            size_t piece = std::min<size_t>(got.size() - have, 8192);
            if (vnc_sock_read_exact(sp.fd[1], got.data() + have, piece, 2000) != 0) break;
            have += piece;
        }
        writer.join();
    }
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(got == data);
}

}  // namespace
