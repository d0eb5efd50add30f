// The physical limits a client is measured against, timed on the bytes of the same recording.
#ifndef VNCDRIVE_BENCH_BOUNDS_H
#define VNCDRIVE_BENCH_BOUNDS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "recording.h"

#if VNCDRIVE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

struct bound_result {
    bool ok = false;
    std::string error;
    uint64_t wall_ns = 0;
    uint64_t bytes = 0;  // what the bound moved or produced, as a check that it did the work
};

// A bare recv loop that drains the replayed update stream through the loopback socket into a
// framebuffer-sized buffer (reused from its start when full), from connect until the server closes.
bound_result time_recv_loop(const recording &rec);
// Writes every rectangle's area once into a framebuffer, following DesktopSize changes.
bound_result time_paint_pass(const recording &rec);
// The room every bare inflate gives a ZRLE rectangle's payload.
size_t zrle_inflate_room(const rec_rect &r);

#if VNCDRIVE_HAVE_ISAL
// The bare ISA-L bound's stream over a recording's ZRLE payloads, one after the other: raw
// deflate after the 2-byte zlib header, which it skips, or with adler set ISA-L's zlib mode, which
// also sums the Adler-32 of everything it makes.
class isal_payload_stream {
   public:
    explicit isal_payload_stream(bool adler);
    // Inflates r's payload (its bytes at r.payload_offset in wire) into out, which has
    // zrle_inflate_room(r) bytes: the count made, or -1 when ISA-L fails or leaves input.
    int64_t inflate(const uint8_t *wire, const rec_rect &r, uint8_t *out);

   private:
    std::unique_ptr<inflate_state> state_;
    size_t header_;  // what is left of the zlib header to skip
};
#endif

// Inflates every ZRLE payload of the recording through one zlib stream, without tile decoding.
// ok with bytes 0 when the recording holds no ZRLE rectangle.
bound_result time_inflate(const recording &rec);
// The same with ISA-L's inflate, on raw deflate after the 2-byte zlib header (no checksum), or
// with adler set in its zlib mode, which also sums the Adler-32 of everything it makes. ok with
// bytes 0 when the recording holds no ZRLE rectangle or the build has no ISA-L.
bound_result time_inflate_isal(const recording &rec, bool adler);
// Tight's two parts, timed one after the other: every zlib payload inflated through four bare
// zlib streams reset where the control bytes say (no filter, no drawing), and every JPEG image
// decoded by bare TurboJPEG into a framebuffer-sized buffer. ok with bytes 0 when the recording
// holds no Tight rectangle; jpeg_ns 0 when no JPEG.
struct tight_bounds {
    bound_result inflate;
    bound_result jpeg;
};
tight_bounds time_tight(const recording &rec);

#endif
