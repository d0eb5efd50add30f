/*
 * Turns pictures into Tight payloads: a control byte, then a colour, a JPEG, or filtered rows that
 * go raw or deflated behind a compact length. The automatic choice counts the distinct colours and
 * hands the picture to the matching sub-mode. The four deflate streams keep their history between
 * rectangles, so a decoder must take the payloads in the order they were made. Requested resets
 * wait in pending_resets_ until the next control byte carries them.
 */
#include "tight_encoder.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "tight_walk.h"

#if VNCDRIVE_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace vt {

// For example, 10000 becomes 0x90 0x4E: the low 7 bits (0x10) with the continuation bit, then
// 10000 >> 7 = 78.
Bytes tight_length(uint32_t n) {
    Bytes b;
    put_tight_length(b, n);
    return b;
}

void put_tpixel(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

std::vector<uint32_t> picture_colours(const Picture &pic, size_t max) {
    std::vector<uint32_t> colours;
    std::unordered_map<uint32_t, int> seen;
    for (uint32_t v : pic.px) {
        // The unused top byte is dropped, so pixels that differ only there count as one colour.
        v &= 0xFFFFFF;
        if (seen.emplace(v, 0).second) {
            colours.push_back(v);
            if (colours.size() > max) return {};
        }
    }
    return colours;
}

Bytes tight_filtered(const Picture &pic, TightFilter filter, const std::vector<uint32_t> &palette) {
    Bytes out;
    if (filter == TightFilter::copy) {
        for (uint32_t v : pic.px) put_tpixel(out, v);
        return out;
    }
    if (filter == TightFilter::gradient) {
        // Component c is 0 for red, 1 for green and 2 for blue. Neighbours left of or above the
        // picture count as 0.
        auto comp = [&](int x, int y, int c) -> int {
            if (x < 0 || y < 0) return 0;
            return static_cast<int>((pic.at(x, y) >> (16 - 8 * c)) & 255);
        };
        for (int y = 0; y < pic.h; ++y)
            for (int x = 0; x < pic.w; ++x)
                for (int c = 0; c < 3; ++c) {
                    // Predicts from left + above - upper left, and sends the difference modulo
                    // 256. With 200, 100 and 30 the sum 270 is clamped to 255, so an actual 250
                    // goes out as 251.
                    int p = comp(x - 1, y, c) + comp(x, y - 1, c) - comp(x - 1, y - 1, c);
                    p = std::clamp(p, 0, 255);
                    out.push_back(static_cast<uint8_t>(comp(x, y, c) - p));
                }
        return out;
    }
    std::unordered_map<uint32_t, int> index;
    // emplace keeps the first index when a colour is listed twice.
    for (size_t i = 0; i < palette.size(); ++i) index.emplace(palette[i] & 0xFFFFFF, int(i));
    auto at = [&](int x, int y) {
        auto it = index.find(pic.at(x, y) & 0xFFFFFF);
        if (it == index.end()) throw std::invalid_argument("pixel not in the palette");
        return it->second;
    };
    for (int y = 0; y < pic.h; ++y) {
        if (palette.size() == 2) {
            for (int x = 0; x < pic.w; x += 8) {
                uint8_t byte = 0;
                // The leftmost pixel takes the top bit. A row of 10 pixels fills two bytes, the
                // last six bits staying 0.
                for (int k = 0; k < 8 && x + k < pic.w; ++k)
                    byte |= static_cast<uint8_t>(at(x + k, y) << (7 - k));
                out.push_back(byte);
            }
        } else {
            for (int x = 0; x < pic.w; ++x) out.push_back(static_cast<uint8_t>(at(x, y)));
        }
    }
    return out;
}

bool tight_jpeg_encoder_available() {
    return VNCDRIVE_HAVE_TURBOJPEG != 0;
}

TightEncoder::TightEncoder() {
    for (z_stream &z : z_) {
        z = z_stream{};
        deflateInit(&z, Z_DEFAULT_COMPRESSION);
    }
}

TightEncoder::~TightEncoder() {
    for (z_stream &z : z_) deflateEnd(&z);
}

void TightEncoder::reset_streams(uint8_t bits) {
    // Requests add up over several calls until a control byte is made.
    pending_resets_ |= bits & 0x0F;
    for (int i = 0; i < 4; ++i)
        if (bits & (1u << i)) deflateReset(&z_[i]);
}

// Takes the pending resets and clears them, so it must be called just once per payload, and only
// for one that will be sent.
uint8_t TightEncoder::control(uint8_t high) {
    const uint8_t c = static_cast<uint8_t>(high | pending_resets_);
    pending_resets_ = 0;
    return c;
}

Bytes TightEncoder::compress(int id, const Bytes &data) {
    // The room covers the worst case plus the flush marker, so that a single deflate call can take
    // all the input.
    Bytes out(compressBound(static_cast<uLong>(data.size())) + 64);
    z_stream &z = z_[id];
    z.next_in = const_cast<uint8_t *>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // A sync flush ends on a byte boundary but keeps the window: the peer can inflate this
    // rectangle at once, and later ones on the stream may refer back to it.
    deflate(&z, Z_SYNC_FLUSH);
    // Only ever shrinks (a resize here makes GCC see a growing path it cannot bound).
    out.erase(out.end() - static_cast<long>(z.avail_out), out.end());
    return out;
}

Bytes TightEncoder::fill(uint32_t colour) {
    Bytes b{control(0x80)};
    put_tpixel(b, colour);
    return b;
}

Bytes TightEncoder::basic(const Picture &pic, TightFilter filter, int id, bool explicit_filter) {
    std::vector<uint32_t> palette;
    if (filter == TightFilter::palette) {
        palette = picture_colours(pic);
        // Too many colours also end here, since picture_colours returns an empty list above 256.
        // Throwing before control() leaves the pending resets for the next rectangle.
        if (palette.size() < 2) throw std::invalid_argument("the palette filter needs 2 colours");
    }
    const bool filter_byte = explicit_filter || filter != TightFilter::copy;
    // The stream id sits in bits 4 and 5, the filter flag in bit 6: stream 2 with a filter byte
    // gives 0x60 before any reset bits. The id must be 0 to 3, as it also indexes z_.
    Bytes b{control(static_cast<uint8_t>((id << 4) | (filter_byte ? 0x40 : 0)))};
    if (filter_byte)
        b.push_back(filter == TightFilter::copy ? 0 : filter == TightFilter::palette ? 1 : 2);
    if (filter == TightFilter::palette) {
        // Sent as the count less one, so 256 colours fit in a byte as 255.
        b.push_back(static_cast<uint8_t>(palette.size() - 1));
        for (uint32_t v : palette) put_tpixel(b, v);
    }
    const Bytes data = tight_filtered(pic, filter, palette);
    // No length is sent here, because the reader works out the same size from the rectangle and
    // filter. An 8 x 8 two-colour picture is 8 bytes, and the stream is left untouched.
    if (data.size() < 12) {
        append(b, data);
        return b;
    }
    const Bytes z = compress(id, data);
    append(b, tight_length(static_cast<uint32_t>(z.size())));
    append(b, z);
    return b;
}

Bytes TightEncoder::jpeg(const Picture &pic, int quality) {
#if VNCDRIVE_HAVE_TURBOJPEG
    tjhandle h = tjInitCompress();
    unsigned char *out = nullptr;
    unsigned long size = 0;
    // BGRX is the byte order of a 0xXXRRGGBB pixel in little-endian memory. With out null,
    // TurboJPEG allocates the buffer, which tjFree releases below.
    const int rc = tjCompress2(h, reinterpret_cast<const unsigned char *>(pic.px.data()), pic.w,
                               pic.w * 4, pic.h, TJPF_BGRX, &out, &size, TJSAMP_420, quality, 0);
    Bytes b;
    // control() runs only after success, so a failed compression does not use up the pending
    // resets.
    if (rc == 0) {
        b.push_back(control(0x90));
        append(b, tight_length(static_cast<uint32_t>(size)));
        b.insert(b.end(), out, out + size);
    }
    tjFree(out);
    tjDestroy(h);
    return b;
#else
    (void)pic;
    (void)quality;
    return {};
#endif
}

Bytes TightEncoder::encode(const Picture &pic, bool gradient) {
    const std::vector<uint32_t> colours = picture_colours(pic);
    if (colours.size() == 1) return fill(colours[0]);
    // An empty list means over 256 colours, or a picture without pixels; both go on to the last
    // line.
    if (!colours.empty()) return basic(pic, TightFilter::palette, colours.size() == 2 ? 1 : 2);
    return gradient ? basic(pic, TightFilter::gradient, 3)
                    : basic(pic, TightFilter::copy, 0, false);
}

}  // namespace vt
