// Writes a small recording (.rfbrec with its .sha256) for the replay benchmark's smoke test, so
// that the test runs on any checkout, with or without the recorded desktop sessions.
//
//   make_recording OUT.rfbrec          Raw, CopyRect, RRE, Hextile, ZRLE and a DesktopSize
//   make_recording --tight OUT.rfbrec  Tight's lossless sub-modes over its four streams, with
//                                      resets, and CopyRect
//
// The updates come from the tests' encoders. The reference hash is of the picture this
// program drew, never of a decoder's output, so a client that decodes wrongly fails the check.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "encoders.h"
#include "recording.h"
#include "sha256.h"
#include "tight_encoder.h"

namespace {

using vt::Bytes;
using vt::Picture;

uint32_t rgb(int r, int g, int b) {
    return (static_cast<uint32_t>(r & 255) << 16) | (static_cast<uint32_t>(g & 255) << 8) |
           static_cast<uint32_t>(b & 255);
}

// A picture with gradients, flat areas and a few hard edges, so that each encoder's paths show.
Picture scene(int w, int h, int seed) {
    Picture p(w, h, rgb(16, 32, 48));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 3; ++x) p.set(x, y, rgb(x * 3 + seed, y * 2, 255 - x));
    for (int i = 0; i < 6; ++i) {
        int bx = (w / 3) + (i * 37 + seed * 11) % (w - w / 3 - 24),
            by = (i * 23 + seed * 7) % (h - 20);
        p.fill(bx, by, 24, 20, rgb(40 * i, 255 - 30 * i, 60 + seed));
        p.fill(bx + 4, by + 4, 8, 6, rgb(255, 255, 255));
    }
    for (int x = 0; x < w; x += 7) p.set(x, h / 2, rgb(255, 0, 0));
    return p;
}

void paste(Picture &dst, const Picture &src, int x, int y) {
    for (int r = 0; r < src.h; ++r)
        for (int c = 0; c < src.w; ++c) dst.set(x + c, y + r, src.at(c, r));
}

void copy_rect(Picture &fb, int sx, int sy, int w, int h, int dx, int dy) {
    Picture part = fb.crop(sx, sy, w, h);
    paste(fb, part, dx, dy);
}

void put_server_pixel_format(Bytes &b) {
    // 32 bits per pixel, depth 24, little-endian, true colour, maxima 255, shifts 16, 8, 0.
    for (uint8_t v : {32, 24, 0, 1}) vt::put_u8(b, v);
    for (int i = 0; i < 3; ++i) vt::put_u16(b, 255);
    for (uint8_t v : {16, 8, 0, 0, 0, 0}) vt::put_u8(b, v);
}

// Tight: a fill, the photograph-like part through the copy and gradient filters, flat parts with
// two and more colours through the palette, on all four streams, some of them reset midway.
std::vector<Bytes> tight_updates(Picture &fb) {
    std::vector<Bytes> updates;
    vt::TightEncoder enc;
    updates.push_back(
        vt::UpdateBuilder().rect(0, 0, fb.w, fb.h, vt::ENC_TIGHT, enc.fill(0x203040)).bytes());
    fb = Picture(fb.w, fb.h, 0xFF203040);
    for (int round = 0; round < 3; ++round) {
        if (round == 2) enc.reset_streams(0x9);
        vt::UpdateBuilder u;
        const Picture photo = scene(96, 64, 40 + round).crop(0, 0, 96, 64);
        const Picture flat = scene(200, 120, 50 + round).crop(120, 0, 80, 60);
        Picture two(61, 23, 0x00FFFFFF);
        for (int y = 0; y < two.h; ++y)
            for (int x = 0; x < two.w; ++x)
                if ((x * 5 + y * 3 + round) % 7 < 2) two.set(x, y, 0x00101010);
        const int x0 = 10 + round * 30, y0 = 10 + round * 20;
        u.rect(x0, y0, 96, 64, vt::ENC_TIGHT, enc.basic(photo, vt::TightFilter::copy, 0, false));
        paste(fb, photo, x0, y0);
        u.rect(x0 + 100, y0, 96, 64, vt::ENC_TIGHT, enc.basic(photo, vt::TightFilter::gradient, 3));
        paste(fb, photo, x0 + 100, y0);
        u.rect(200, 100 + round * 10, 61, 23, vt::ENC_TIGHT, enc.encode(two));
        paste(fb, two, 200, 100 + round * 10);
        u.rect(30, 120, 80, 60, vt::ENC_TIGHT, enc.encode(flat));
        paste(fb, flat, 30, 120);
        updates.push_back(u.bytes());
    }
    updates.push_back(vt::UpdateBuilder()
                          .rect(150, 140, 100, 50, vt::ENC_COPYRECT, vt::copyrect_payload(20, 20))
                          .bytes());
    copy_rect(fb, 20, 20, 100, 50, 150, 140);
    return updates;
}

}  // namespace

int main(int argc, char **argv) {
    const bool tight = argc == 3 && std::string(argv[1]) == "--tight";
    if (argc != 2 && !tight) {
        std::fprintf(stderr, "usage: make_recording [--tight] OUT.rfbrec\n");
        return 2;
    }
    const int w = 320, h = 200;
    Picture fb(w, h);
    std::vector<Bytes> updates;
    if (tight) {
        updates = tight_updates(fb);
    } else {
        Picture first = scene(w, h, 0);
        updates.push_back(
            vt::UpdateBuilder().rect(0, 0, w, h, vt::ENC_RAW, vt::raw_payload(first)).bytes());
        fb = first;

        Picture ht = scene(160, 96, 5);
        updates.push_back(vt::UpdateBuilder()
                              .rect(16, 8, 160, 96, vt::ENC_HEXTILE, vt::hextile_from_picture(ht))
                              .bytes());
        paste(fb, ht, 16, 8);

        Picture rre = scene(192, 64, 9).crop(96, 0, 96, 64);
        updates.push_back(vt::UpdateBuilder()
                              .rect(200, 120, 96, 64, vt::ENC_RRE, vt::rre_from_picture(rre))
                              .bytes());
        paste(fb, rre, 200, 120);

        vt::ZrleStream zs;
        for (int i = 0; i < 3; ++i) {
            Picture z = scene(128 + 16 * i, 72, 20 + i);
            int x = 8 + 50 * i, y = 100 + 8 * i;
            updates.push_back(
                vt::UpdateBuilder()
                    .rect(x, y, z.w, z.h, vt::ENC_ZRLE, zs.payload(vt::zrle_tiles_from_picture(z)))
                    .bytes());
            paste(fb, z, x, y);
        }

        // Overlapping source and destination, the case a naive row copy gets wrong.
        updates.push_back(vt::UpdateBuilder()
                              .rect(40, 30, 120, 80, vt::ENC_COPYRECT, vt::copyrect_payload(20, 20))
                              .bytes());
        copy_rect(fb, 20, 20, 120, 80, 40, 30);

        // A resize starts a black framebuffer of the new size; one more update paints part of it.
        const int w2 = 240, h2 = 160;
        updates.push_back(vt::UpdateBuilder().rect(0, 0, w2, h2, vt::ENC_DESKTOP_SIZE).bytes());
        fb = Picture(w2, h2);
        Picture after = scene(200, 120, 33);
        updates.push_back(vt::UpdateBuilder()
                              .rect(20, 20, after.w, after.h, vt::ENC_ZRLE,
                                    zs.payload(vt::zrle_tiles_from_picture(after)))
                              .bytes());
        paste(fb, after, 20, 20);
    }

    Bytes format;
    put_server_pixel_format(format);
    const std::string name = tight ? "vncdrive Tight smoke recording" : "vncdrive smoke recording";
    const Bytes file = rfbrec_bytes(static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                                    format.data(), name, updates);
    const std::string digest = framebuffer_sha256(fb.px.data(), fb.w * 4, fb.w, fb.h);
    std::string out = argv[argc - 1];
    std::ofstream rec(out, std::ios::binary), ref(out + ".sha256");
    rec.write(reinterpret_cast<const char *>(file.data()),
              static_cast<std::streamsize>(file.size()));
    ref << digest << "\n";
    if (!rec || !ref) {
        std::fprintf(stderr, "make_recording: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
