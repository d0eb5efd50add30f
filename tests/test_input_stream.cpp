// The worker's buffered reader: bytes come out in order whatever mix of small, large and row
// reads takes them and however the peer's writes are split; waits keep their time-outs; held
// bytes count as readable and as a peer still there. Each case runs on the socket itself and
// with a receiving thread between (its ring far smaller than the reads, so that it wraps and
// fills).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "net/in_stream.h"
#include "net/read_ahead.h"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

enum class Between { nothing, receiving_thread };

struct StreamPair {
    int fd[2] = {-1, -1};
    socket_source source;
    read_ahead_source ahead{4096};
    vnc_in_stream in;
    explicit StreamPair(Between between) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        source.set_fd(fd[0]);
        if (between == Between::nothing) {
            in_attach(&in, &source);
        } else {
            ahead.set_inner(&source);
            in_attach(&in, &ahead);
            EXPECT_TRUE(ahead.start());
        }
    }
    ~StreamPair() {
        ahead.stop();
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void send_bytes(const std::vector<uint8_t> &b) {
        ASSERT_EQ(send(fd[1], b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    }
    void close_peer() {
        close(fd[1]);
        fd[1] = -1;
    }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    return b;
}

// One read of the sequence a case makes: plain bytes, or rows of row_bytes with gaps between.
struct Step {
    size_t bytes;      // plain read; 0 for a row read
    size_t row_bytes;  // row read
    uint32_t rows;
};

struct MixCase {
    const char *name;
    size_t piece;  // the peer writes the stream in pieces of this size, pausing between them
    std::vector<Step> steps;
};

class InputStream : public ::testing::TestWithParam<Between> {};

TEST_P(InputStream, BytesComeOutInOrderWhateverTheMixOfReads) {
    const size_t big = VNC_IN_BUFFER_SIZE * 3 + 17;  // larger than the buffer: straight to dst
    const MixCase cases[] = {
        {"small fields", 7, {{1, 0, 0}, {2, 0, 0}, {4, 0, 0}, {12, 0, 0}, {3, 0, 0}}},
        {"large read after small", 100000, {{1, 0, 0}, {big, 0, 0}, {5, 0, 0}}},
        {"rows then fields", 4096, {{0, 5120, 70}, {12, 0, 0}, {0, 64, 16}, {1, 0, 0}}},
        {"rows split mid-row", 333, {{3, 0, 0}, {0, 1000, 9}, {0, 4, 200}, {2, 0, 0}}},
        {"one write", 1 << 22, {{0, 5120, 130}, {9, 0, 0}, {big, 0, 0}}},
    };
    for (const MixCase &mc : cases) {
        SCOPED_TRACE(mc.name);
        size_t total = 0;
        for (const Step &s : mc.steps) total += s.bytes ? s.bytes : s.row_bytes * s.rows;
        std::vector<uint8_t> src = pattern(total);
        StreamPair p(GetParam());
        std::thread writer([&] {
            for (size_t off = 0; off < src.size(); off += mc.piece) {
                size_t n = std::min(mc.piece, src.size() - off);
                if (send(p.fd[1], src.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                    return;
                if (mc.piece < 1000) std::this_thread::yield();
            }
        });
        size_t off = 0;
        for (const Step &s : mc.steps) {
            if (s.bytes) {
                std::vector<uint8_t> got(s.bytes);
                ASSERT_EQ(in_read_within(&p.in, got.data(), got.size(), 5000), 0);
                ASSERT_TRUE(std::equal(got.begin(), got.end(), src.begin() + off));
                off += s.bytes;
                continue;
            }
            // Rows land at their pitch; the gap after each row stays untouched.
            const size_t pitch = s.row_bytes + 8;
            std::vector<uint8_t> dst(pitch * s.rows, 0xEE);
            ASSERT_EQ(in_read_rows(&p.in, dst.data(), s.row_bytes, pitch, s.rows), 0);
            for (uint32_t r = 0; r < s.rows; ++r) {
                ASSERT_TRUE(std::equal(dst.begin() + r * pitch,
                                       dst.begin() + r * pitch + s.row_bytes, src.begin() + off))
                    << "row " << r;
                ASSERT_EQ(dst[r * pitch + s.row_bytes], 0xEE);
                off += s.row_bytes;
            }
        }
        writer.join();
        EXPECT_EQ(in_held(&p.in), 0u);
    }
}

TEST_P(InputStream, WaitsKeepTheirTimeOutAndHeldBytesNeedNoWait) {
    StreamPair p(GetParam());
    uint8_t b[8];
    auto t0 = Clock::now();
    EXPECT_EQ(in_read_within(&p.in, b, 1, 100), -1);  // nothing sent: the wait runs out
    EXPECT_GE(ms_since(t0), 90);

    p.send_bytes({1, 2, 3, 4, 5});
    ASSERT_EQ(in_read_within(&p.in, b, 1, 100), 0);
    EXPECT_EQ(in_held(&p.in), 4u);  // the rest came with the first byte
    t0 = Clock::now();
    ASSERT_EQ(in_read_within(&p.in, b, 4, 0),
              0);  // served from the buffer, even with no time to wait
    EXPECT_EQ(b[3], 5);
    short ev = 0;
    EXPECT_EQ(in_poll(&p.in, 50, &ev), 0);  // empty again: the poll waits and finds nothing
    EXPECT_GE(ms_since(t0), 40);

    // A read of more than is held waits for the rest with its time-out, then fails.
    p.send_bytes({6, 7});
    ASSERT_EQ(in_read_within(&p.in, b, 1, 100), 0);
    t0 = Clock::now();
    EXPECT_EQ(in_read_within(&p.in, b, 4, 100), -1);
    EXPECT_GE(ms_since(t0), 90);
}

TEST_P(InputStream, HeldBytesCountAsReadableAndAsAPeerStillThere) {
    StreamPair p(GetParam());
    p.send_bytes({9, 8, 7});
    p.close_peer();
    uint8_t b[3];
    ASSERT_EQ(in_read_within(&p.in, b, 1, 100), 0);
    ASSERT_EQ(in_held(&p.in), 2u);
    short ev = 0;
    EXPECT_EQ(in_poll(&p.in, 0, &ev), 1);
    EXPECT_TRUE(ev & POLLIN);
    EXPECT_FALSE(in_peer_gone(&p.in));  // a byte is still waiting, as the socket had it before
    ASSERT_EQ(in_read_within(&p.in, b, 2, 100), 0);
    EXPECT_TRUE(in_peer_gone(&p.in));
    EXPECT_EQ(in_read_within(&p.in, b, 1, 100), -1);  // closed: fails at once, not after the wait
}

TEST_P(InputStream, APeerClosingInsideAReadFailsItWhateverItsKind) {
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        StreamPair p(GetParam());
        p.send_bytes(pattern(1000));
        p.close_peer();
        std::vector<uint8_t> dst(VNC_IN_BUFFER_SIZE * 2);
        auto t0 = Clock::now();
        int r = kind == 0   ? in_read_within(&p.in, dst.data(), 1001, 5000)
                : kind == 1 ? in_read_within(&p.in, dst.data(), dst.size(), 5000)
                            : in_read_rows(&p.in, dst.data(), 100, 200, 11);
        EXPECT_EQ(r, -1);
        EXPECT_LT(ms_since(t0), 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, InputStream,
                         ::testing::Values(Between::nothing, Between::receiving_thread),
                         [](const ::testing::TestParamInfo<Between> &info) {
                             return info.param == Between::nothing ? "Socket" : "ReceivingThread";
                         });

}  // namespace
