// Micro-benchmarks of each rectangle decoder on in-memory payloads, typical and worst case. The
// real decoders read from a socket pair that a writer thread keeps full with the same payload, so
// each iteration decodes one rectangle exactly as the worker would (framing aside).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "decoders/decoders.h"
#include "encoders.h"
#include "vnc_client.h"

namespace {

using vt::Bytes;
using vt::Picture;

constexpr int FB_W = 1280;
constexpr int FB_H = 800;

// A pixel target wired to one end of a socket pair through the stream's socket source.
class decoder_rig {
   public:
    explicit decoder_rig(const Bytes &payload)
        : payload_(payload), pixels_(static_cast<size_t>(FB_W) * FB_H) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
        int size = 1 << 20;
        setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        source_.set_fd(fds_[0]);
        in_attach(&in_, &source_);
        writer_ = std::thread([this] {
            // Repeats the payload until the reader closes its end.
            for (;;)
                if (vnc_sock_write_exact(fds_[1], payload_.data(), payload_.size()) != 0) return;
        });
    }
    ~decoder_rig() {
        shutdown(fds_[0], SHUT_RDWR);
        writer_.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    vnc_in_stream *in() { return &in_; }
    pixel_target target() { return {pixels_.data(), FB_W, FB_W, FB_H}; }
    uint32_t middle() const { return pixels_[FB_W * FB_H / 2]; }

   private:
    Bytes payload_;
    std::vector<uint32_t> pixels_;
    int fds_[2] = {-1, -1};
    socket_source source_;
    vnc_in_stream in_;
    std::thread writer_;
};

using decoder_factory = std::unique_ptr<rect_decoder> (*)();

void run_decoder(benchmark::State &state, const Bytes &payload, decoder_factory make, uint16_t w,
                 uint16_t h, bool reset_inflate = false) {
    decoder_rig rig(payload);
    std::unique_ptr<rect_decoder> decoder = make();
    decoder->reset();
    const pixel_target target = rig.target();
    for (auto _ : state) {
        if (reset_inflate) decoder->reset();
        decode_context ctx;
        if (decoder->decode(rig.in(), target, rect_area{0, 0, w, h}, ctx) != 0) {
            state.SkipWithError("decoder failed");
            break;
        }
    }
    benchmark::DoNotOptimize(rig.middle());
    state.SetItemsProcessed(state.iterations() * w * h);  // pixels
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

// Dark glyph-like strokes on a light background in a few colours: terminal and document text.
Picture text_picture(int w, int h) {
    std::mt19937 rng(7);
    Picture p(w, h, 0x00F0F0F0);
    const uint32_t ink[] = {0x00101010, 0x00C03020, 0x002060C0};
    for (int cy = 0; cy + 16 <= h; cy += 16)
        for (int cx = 0; cx + 8 <= w; cx += 8) {
            if (rng() % 5 == 0) continue;  // spaces
            uint32_t colour = ink[rng() % 3];
            for (int s = 0; s < 6; ++s) {
                int sx = cx + 1 + static_cast<int>(rng() % 5),
                    sy = cy + 2 + static_cast<int>(rng() % 11);
                bool horizontal = rng() % 2;
                p.fill(sx, sy, horizontal ? 1 + static_cast<int>(rng() % 3) : 1,
                       horizontal ? 1 : 1 + static_cast<int>(rng() % 4), colour);
            }
        }
    return p;
}

// A smooth gradient with mild noise: photographs.
Picture photo_picture(int w, int h) {
    std::mt19937 rng(11);
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t r = (x * 255 / w + rng() % 8) & 255, g = (y * 255 / h + rng() % 8) & 255,
                     b = ((x + y) * 127 / (w + h) + rng() % 8) & 255;
            p.set(x, y, r << 16 | g << 8 | b);
        }
    return p;
}

Picture noise_picture(int w, int h) {
    std::mt19937 rng(13);
    Picture p(w, h);
    for (uint32_t &v : p.px) v = rng() & 0x00FFFFFF;
    return p;
}

void BM_raw(benchmark::State &state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    run_decoder(state, vt::raw_payload(noise_picture(w, h)), make_raw_decoder, w, h);
}
BENCHMARK(BM_raw)->Args({1280, 16})->Args({64, 64})->Args({16, 16});

void BM_copyrect_scroll(benchmark::State &state) {
    // A whole-screen scroll by one text line, the common CopyRect.
    run_decoder(state, vt::copyrect_payload(0, 16), make_copyrect_decoder, FB_W, FB_H - 16);
}
BENCHMARK(BM_copyrect_scroll);

void BM_rre_text(benchmark::State &state) {
    run_decoder(state, vt::rre_from_picture(text_picture(256, 256)), make_rre_decoder, 256, 256);
}
BENCHMARK(BM_rre_text);

void BM_rre_worst(benchmark::State &state) {
    // Every pixel its own 1 x 1 subrectangle: the most fields per pixel.
    std::vector<vt::RreSubrect> subs;
    for (uint16_t y = 0; y < 64; ++y)
        for (uint16_t x = 0; x < 64; ++x) subs.push_back({0x00112233u + x, x, y, 1, 1});
    run_decoder(state, vt::rre_payload(0, subs), make_rre_decoder, 64, 64);
}
BENCHMARK(BM_rre_worst);

void BM_hextile_text(benchmark::State &state) {
    run_decoder(state, vt::hextile_from_picture(text_picture(256, 256)), make_hextile_decoder, 256,
                256);
}
BENCHMARK(BM_hextile_text);

void BM_hextile_raw_tiles(benchmark::State &state) {
    run_decoder(state, vt::hextile_from_picture(noise_picture(256, 256)), make_hextile_decoder, 256,
                256);
}
BENCHMARK(BM_hextile_raw_tiles);

void BM_hextile_worst(benchmark::State &state) {
    // Every tile: 255 coloured 1 x 1 subrectangles, the most reads per tile.
    std::vector<vt::HextileTile> tiles(16 * 16);
    for (auto &t : tiles) {
        t.subenc = vt::HT_BG | vt::HT_ANY_SUBRECTS | vt::HT_COLOURED;
        t.bg = 0x00F0F0F0;
        for (int i = 0; i < 255; ++i)
            t.subrects.push_back(vt::hextile_subrect(i % 16, i / 16, 1, 1, 0x00102030u + i));
    }
    run_decoder(state, vt::hextile_tiles(tiles), make_hextile_decoder, 256, 256);
}
BENCHMARK(BM_hextile_worst);

Bytes zrle_payload(const Picture &pic) {
    vt::ZrleStream z;
    return z.payload(vt::zrle_tiles_from_picture(pic));
}

void BM_zrle_text(benchmark::State &state) {
    run_decoder(state, zrle_payload(text_picture(256, 256)), make_zrle_decoder, 256, 256, true);
}
BENCHMARK(BM_zrle_text);

void BM_zrle_photo(benchmark::State &state) {
    run_decoder(state, zrle_payload(photo_picture(256, 256)), make_zrle_decoder, 256, 256, true);
}
BENCHMARK(BM_zrle_photo);

void BM_zrle_solid(benchmark::State &state) {
    run_decoder(state, zrle_payload(Picture(256, 256, 0x00336699)), make_zrle_decoder, 256, 256,
                true);
}
BENCHMARK(BM_zrle_solid);

// Packed-palette tiles of 2, 4 and 16 colours (1, 2 and 4 bits per index) whose indices repeat
// along the rectangle, so that inflating is mostly long copies and unpacking the indices dominates.
void BM_zrle_packed(benchmark::State &state) {
    const int colours = static_cast<int>(state.range(0));
    std::vector<uint32_t> palette;
    for (int i = 0; i < colours; ++i) palette.push_back(0x00102030u + 0x00050301u * i);
    Bytes tiles;
    for (int t = 0; t < 16; ++t) {
        std::vector<uint8_t> indices(64 * 64);
        for (int i = 0; i < 64 * 64; ++i)
            indices[i] = static_cast<uint8_t>((i * 7 + i / 37) % colours);
        vt::append(tiles, vt::zrle_packed_tile(palette, indices, 64));
    }
    vt::ZrleStream z;
    run_decoder(state, z.payload(tiles), make_zrle_decoder, 256, 256, true);
}
BENCHMARK(BM_zrle_packed)->Arg(2)->Arg(4)->Arg(16);

void BM_zrle_worst_rle(benchmark::State &state) {
    // Plain RLE tiles whose runs are all one pixel long: a run-length byte for every pixel.
    Bytes tiles;
    for (int t = 0; t < 16; ++t) {
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        for (int i = 0; i < 64 * 64; ++i)
            runs.push_back({static_cast<uint32_t>(i * 2654435761u), 1});
        vt::append(tiles, vt::zrle_plain_rle_tile(runs));
    }
    vt::ZrleStream z;
    run_decoder(state, z.payload(tiles), make_zrle_decoder, 256, 256, true);
}
BENCHMARK(BM_zrle_worst_rle);

}  // namespace

BENCHMARK_MAIN();
