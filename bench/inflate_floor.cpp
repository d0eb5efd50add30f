/*
 * Replays a recording over loopback and times receiving the stream and inflating its ZRLE payloads
 * with ISA-L as they complete. The calling thread receives into a copy of the stream and inflates
 * from that copy; with the hand-over, a second thread sums the output. The two share the output
 * buffer, the piece table and two counters: the inflating thread raises made, the reader raises
 * taken. The received bytes are compared with the recording only after the clock has stopped.
 */
#include "inflate_floor.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "replay_server.h"

#if VNCDRIVE_HAVE_ISAL
namespace {

constexpr size_t RECEIVE_PIECE = 65536;
constexpr size_t RING = 1u << 20;

struct piece {
    size_t at = 0, size = 0;
};

// A failed affinity query gives false, so the hand-over is then still measured.
bool one_processor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 2;
}

// Reads every byte of each piece once the producer has made it; pieces never made are empty.
uint64_t read_pieces(const uint8_t *out, const std::vector<piece> &pieces,
                     const std::atomic<size_t> &made, std::atomic<size_t> &taken) {
    uint64_t sum = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Acquire pairs with the release store of made, so pieces[i] and its output are complete
        // before they are read.
        while (made.load(std::memory_order_acquire) <= i) {
        }
        const uint8_t *p = out + pieces[i].at;
        const size_t n = pieces[i].size;
        size_t k = 0;
        // A 20-byte piece is summed as two 8-byte words, then four single bytes.
        for (; k + 8 <= n; k += 8) {
            uint64_t v;
            std::memcpy(&v, p + k, 8);
            sum += v;
        }
        for (; k < n; ++k) sum += p[k];
        taken.store(i + 1, std::memory_order_release);
    }
    return sum;
}

}  // namespace
#endif

bound_result time_recv_inflate_isal(const recording &rec, bool hand_over) {
    bound_result res;
    res.ok = true;
#if VNCDRIVE_HAVE_ISAL
    std::vector<const rec_rect *> zrle;
    size_t most = 0;
    for (const rec_rect &r : rec.rects)
        if (r.encoding == rfb::ENCODING_ZRLE) {
            zrle.push_back(&r);
            most = std::max(most, zrle_inflate_room(r));
        }
    if (zrle.empty() || (hand_over && one_processor())) return res;
    // From here an early return is a failure; ok is set again only after the last check.
    res.ok = false;
    // Every buffer made and written once before the clock starts, so that no page fault is timed.
    std::vector<uint8_t> wire(rec.wire.size()), out((hand_over ? RING : 0) + most);
    std::memset(wire.data(), 0, wire.size());
    std::memset(out.data(), 0, out.size());
    std::vector<piece> pieces(zrle.size());
    std::atomic<size_t> made{0}, taken{0};
    isal_payload_stream stream(false);

    replay_server server(rec, false);
    if (!server.start(&res.error)) return res;
    const uint64_t t0 = wall_ns();
    const int fd = server.dial(&res.error);
    if (fd < 0) {
        res.error = "recv + inflate: " + res.error;
        return res;
    }
    uint64_t sum = 0;
    std::thread reader;
    if (hand_over)
        reader = std::thread([&] { sum = read_pieces(out.data(), pieces, made, taken); });

    size_t have = 0;
    // One receive into the copy (once it is full, of one byte, which only the close may bring):
    // false at the end of the stream.
    auto receive = [&] {
        uint8_t probe;
        // A byte landing in probe still takes have past wire.size(), so the final length check
        // rejects a stream that is too long.
        const bool room_left = have < wire.size();
        const ssize_t n = recv(fd, room_left ? wire.data() + have : &probe,
                               room_left ? std::min(RECEIVE_PIECE, wire.size() - have) : 1, 0);
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
        return true;
    };
    const char *failure = nullptr;
    size_t at = 0;
    for (size_t i = 0; i < zrle.size() && failure == nullptr; ++i) {
        const rec_rect &r = *zrle[i];
        while (have < r.payload_offset + r.payload_len && failure == nullptr)
            if (!receive()) failure = "recv + inflate: the stream ended early";
        if (failure != nullptr) break;
        // The output size is not known yet, so the room decides. With at = 1,000,000 and a room of
        // 60,000 the sum passes 1,048,576, and the piece goes to offset 0 once pieces 0 to i - 1
        // are read. One larger than the ring fits there too, as out has most bytes beyond RING.
        if (hand_over && at + zrle_inflate_room(r) > RING) {
            at = 0;
            while (taken.load(std::memory_order_acquire) < i) {
            }
        }
        const int64_t size = stream.inflate(wire.data(), r, out.data() + at);
        if (size < 0) {
            failure = "recv + inflate: isal_inflate failed on the recording";
            break;
        }
        res.bytes += static_cast<uint64_t>(size);
        if (hand_over) {
            // Filled in before made is raised, which publishes it. A 100-byte output moves at on
            // by 128.
            pieces[i] = {at, static_cast<size_t>(size)};
            at += (static_cast<size_t>(size) + 63) & ~size_t{63};  // the next on a line of its own
            made.store(i + 1, std::memory_order_release);
        }
    }
    if (hand_over) {
        // After a failure this frees the reader from waiting for pieces never inflated, whose size
        // is 0. The join must precede every later return, as the reader uses locals by reference.
        made.store(pieces.size(), std::memory_order_release);
        reader.join();
    }
    // The rest of the stream, which holds no ZRLE, up to the server's close.
    while (failure == nullptr && receive()) {
    }
    res.wall_ns = wall_ns() - t0;
    close(fd);
    volatile uint64_t sink = sum;  // keeps the reader's loads
    (void)sink;
    std::string server_error;
    const bool served = server.join(&server_error);
    if (failure != nullptr) {
        res.error = failure;
        return res;
    }
    if (!served) {
        res.error = "recv + inflate: " + server_error;
        return res;
    }
    if (have != rec.wire.size() || !std::equal(wire.begin(), wire.end(), rec.wire.begin())) {
        res.error = "recv + inflate: the bytes received differ from the recording";
        return res;
    }
    res.ok = true;
#else
    (void)rec;
    (void)hand_over;
#endif
    return res;
}
