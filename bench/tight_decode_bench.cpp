// The Tight decoder alone against its bounds, on the rectangles of recorded sessions: every Tight
// rectangle decoded from memory by the library's decoder into a framebuffer, side by side with
// the bounds replay_bench uses (a bare inflate over four streams, a bare TurboJPEG decode), the
// three interleaved run after run and the fastest of each kept, so that a loaded machine slows
// them alike. No socket, no worker: what the end-to-end replay adds on top shows by difference.
//
//   tight_decode_bench [--runs N] RECORDING.rfbrec...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bounds.h"
#include "decoders/decoders.h"
#include "recording.h"
#include "replay_server.h"
#include "tight_walk.h"

int main(int argc, char **argv) {
    int runs = 15;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            paths.push_back(argv[i]);
    }
    if (paths.empty()) {
        std::fprintf(stderr, "usage: tight_decode_bench [--runs N] RECORDING.rfbrec...\n");
        return 2;
    }
    std::printf("%-20s %6s %7s | %9s %9s %9s %9s | %6s  (fastest of %d runs)\n", "recording",
                "rects", "Mpix", "decode_ms", "infl_ms", "jpeg_ms", "bound_ms", "ratio", runs);
    for (const std::string &path : paths) {
        recording rec;
        std::string error;
        if (!load_recording(path, &rec, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::vector<uint32_t> fb(rec.max_pixels);
        std::memset(fb.data(), 0, fb.size() * 4);
        const pixel_target target{fb.data(), rec.width, rec.width, rec.height};
        auto in = std::make_unique<vnc_in_stream>();
        uint64_t best_decode = ~0ull, best_inflate = ~0ull, best_jpeg = ~0ull, pixels = 0;
        size_t count = 0;
        for (int run = 0; run < runs; ++run) {
            decoder_set set;
            set.reset();
            rect_decoder *d = set.find(rfb::ENCODING_TIGHT);
            pixels = 0;
            count = 0;
            const uint64_t t0 = wall_ns();
            for (const rec_rect &r : rec.rects) {
                if (r.encoding != rfb::ENCODING_TIGHT) continue;
                in_attach_memory(in.get(), rec.wire.data() + r.payload_offset, r.payload_len);
                decode_context ctx;
                if (d->decode(in.get(), target, {r.x, r.y, r.w, r.h}, ctx) != 0) {
                    std::fprintf(stderr, "%s: decode failed: %s\n", rec.name.c_str(),
                                 ctx.error ? ctx.error : "");
                    return 1;
                }
                pixels += static_cast<uint64_t>(r.w) * r.h;
                ++count;
            }
            best_decode = std::min(best_decode, wall_ns() - t0);
            const tight_bounds b = time_tight(rec);
            if (!b.inflate.ok || !b.jpeg.ok) {
                std::fprintf(stderr, "%s: %s%s\n", rec.name.c_str(), b.inflate.error.c_str(),
                             b.jpeg.error.c_str());
                return 1;
            }
            best_inflate = std::min(best_inflate, b.inflate.wall_ns);
            best_jpeg = std::min(best_jpeg, b.jpeg.wall_ns);
        }
        const double bound = static_cast<double>(best_inflate + best_jpeg);
        std::printf("%-20s %6zu %7.1f | %9.1f %9.1f %9.1f %9.1f | %6.2f\n", rec.name.c_str(), count,
                    static_cast<double>(pixels) / 1e6, static_cast<double>(best_decode) / 1e6,
                    static_cast<double>(best_inflate) / 1e6, static_cast<double>(best_jpeg) / 1e6,
                    bound / 1e6, static_cast<double>(best_decode) / bound);
    }
    return 0;
}
