#include "inflate_floor.h"

#include <sys/socket.h>
#include <unistd.h>
#if VNCDRIVE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "replay_server.h"

#if VNCDRIVE_HAVE_ISAL
namespace {

constexpr size_t RECEIVE_PIECE = 65536;
constexpr size_t RING = 1u << 20;

// The most a ZRLE payload of r may inflate to, as in the bare bounds.
size_t room_for(const rec_rect &r) {
    return static_cast<size_t>(r.w) * r.h * 4 + 65536;
}

struct piece {
    size_t at = 0, size = 0;
};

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
            most = std::max(most, room_for(r));
        }
    if (zrle.empty()) return res;
    res.ok = false;
    // Every page written once before the clock starts, so that no page fault is timed.
    std::vector<uint8_t> wire(rec.wire.size()), out((hand_over ? RING : 0) + most);
    std::memset(wire.data(), 0, wire.size());
    std::memset(out.data(), 0, out.size());
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_DEFLATE;
    size_t header = 2;  // raw deflate: the zlib header is skipped here, as in the bare bound

    replay_server server(rec, false);
    if (!server.start(&res.error)) return res;
    const uint64_t t0 = wall_ns();
    const int fd = dial_replay_server(server.port(), &res.error);
    if (fd < 0) {
        server.join(&res.error);
        return res;
    }
    std::vector<piece> pieces(zrle.size());
    std::atomic<size_t> made{0}, taken{0};
    uint64_t sum = 0;
    std::thread reader;
    if (hand_over)
        reader = std::thread([&] {
            uint64_t s = 0;
            for (size_t i = 0; i < pieces.size(); ++i) {
                while (made.load(std::memory_order_acquire) <= i) {
                }
                const uint8_t *p = out.data() + pieces[i].at;
                for (size_t k = 0; k + 8 <= pieces[i].size; k += 8) {
                    uint64_t v;
                    std::memcpy(&v, p + k, 8);
                    s += v;
                }
                taken.store(i + 1, std::memory_order_release);
            }
            sum = s;
        });

    size_t have = 0, at = 0;
    bool failed = false;
    for (size_t i = 0; i < zrle.size() && !failed; ++i) {
        const rec_rect &r = *zrle[i];
        while (have < r.payload_offset + r.payload_len) {
            const ssize_t n =
                recv(fd, wire.data() + have, std::min(RECEIVE_PIECE, wire.size() - have), 0);
            if (n <= 0) {
                failed = true;
                res.error = "recv + inflate: the stream ended early";
                break;
            }
            have += static_cast<size_t>(n);
        }
        if (failed) break;
        const size_t room = room_for(r);
        if (hand_over && at + room > RING) {
            // Back to the ring's start once the reader has read every piece before.
            at = 0;
            while (taken.load(std::memory_order_acquire) < i) {
            }
        }
        const size_t skip = std::min(header, r.payload_len - 4);
        header -= skip;
        state->next_in = wire.data() + r.payload_offset + 4 + skip;
        state->avail_in = static_cast<uint32_t>(r.payload_len - 4 - skip);
        state->next_out = out.data() + at;
        state->avail_out = static_cast<uint32_t>(room);
        if (isal_inflate(state.get()) != ISAL_DECOMP_OK || state->avail_in != 0) {
            failed = true;
            res.error = "recv + inflate: isal_inflate failed on the recording";
            break;
        }
        const size_t size = room - state->avail_out;
        res.bytes += size;
        if (hand_over) {
            pieces[i] = {at, size};
            at += (size + 63) & ~size_t{63};  // the next piece on a cache line of its own
            made.store(i + 1, std::memory_order_release);
        }
    }
    if (hand_over) {
        made.store(pieces.size(), std::memory_order_release);  // the pieces never made are empty
        reader.join();
    }
    // The rest of the stream, which holds no ZRLE, up to the server's close.
    for (uint8_t probe; !failed;) {
        const bool room_left = have < wire.size();
        const ssize_t n = recv(fd, room_left ? wire.data() + have : &probe,
                               room_left ? std::min(RECEIVE_PIECE, wire.size() - have) : 1, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    res.wall_ns = wall_ns() - t0;
    close(fd);
    volatile uint64_t sink = sum;  // keeps the reader's loads
    (void)sink;
    std::string server_error;
    const bool served = server.join(&server_error);
    if (failed) return res;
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
