/*
 * Builds the bytes a server would send for framebuffer updates, from hand-made parts or from whole
 * pictures. The low-level writers feed the tile and subrectangle builders, whose output becomes
 * the payload of a rectangle in an UpdateBuilder. The picture encoders cut a picture into tiles or
 * runs and pick a compact form for each. ZRLE tiles take one more step through a ZrleStream, whose
 * deflate state lasts from one rectangle to the next, so its payloads must reach a decoder in the
 * order they were made.
 */
#include "encoders.h"

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>

namespace vt {

void Picture::fill(int x, int y, int fw, int fh, uint32_t v) {
    for (int r = y; r < y + fh; ++r)
        for (int c = x; c < x + fw; ++c) set(c, r, v);
}

Picture Picture::crop(int x, int y, int cw, int ch) const {
    Picture out(cw, ch);
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c) out.set(c, r, at(x + c, y + r));
    return out;
}

// Gives each pixel of an area up to 256 x 256 its own value, so a misplaced copy shows. The low
// byte is the column, the next holds seven bits of the row shifted by the seed, and bit 7 of the
// row lands in bit 22. With seed 1, x 5 and y 130 the value is 0xC02705.
Picture pattern_picture(int w, int h, uint32_t seed) {
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.set(x, y,
                  0x00800000u | ((seed * 37 + y) & 0x7F) << 8 | (x & 0xFF) | (y & 0x80) << 15);
    return p;
}

// The standard fixes the output of mt19937, so a seed gives the same picture on any platform.
Picture noise_picture(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    Picture p(w, h);
    for (auto &v : p.px) v = rng() & 0x00FFFFFF;
    return p;
}

void put_u8(Bytes &b, uint8_t v) {
    b.push_back(v);
}
// Protocol integers go high byte first, unlike the pixels below.
void put_u16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put_u32(Bytes &b, uint32_t v) {
    put_u16(b, static_cast<uint16_t>(v >> 16));
    put_u16(b, static_cast<uint16_t>(v));
}
// Low byte first, four bytes: 0x00112233 becomes 33 22 11 00.
void put_pixel(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The three-byte pixel of ZRLE: as put_pixel but without the top byte, so 0x00112233 becomes 33 22
// 11.
void put_cpixel(Bytes &b, uint32_t v) {
    for (int i = 0; i < 3; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void append(Bytes &b, const Bytes &more) {
    b.insert(b.end(), more.begin(), more.end());
}

Bytes rect_header(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding) {
    Bytes b;
    put_u16(b, x);
    put_u16(b, y);
    put_u16(b, w);
    put_u16(b, h);
    put_u32(b, static_cast<uint32_t>(encoding));
    return b;
}

// The payload is appended unchecked against the size and encoding, so a test can also build a
// malformed rectangle.
UpdateBuilder &UpdateBuilder::rect(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding,
                                   const Bytes &payload) {
    append(body_, rect_header(x, y, w, h, encoding));
    append(body_, payload);
    ++rects_;
    return *this;
}

Bytes UpdateBuilder::bytes() const {
    Bytes b(4 + body_.size());  // type 0 and padding 0
    // The rectangle count is known only now, so it is filled in here, high byte first: 300
    // rectangles give 01 2C.
    b[2] = static_cast<uint8_t>(rects_ >> 8);
    b[3] = static_cast<uint8_t>(rects_);
    std::copy(body_.begin(), body_.end(), b.begin() + 4);
    return b;
}

Bytes raw_payload(const Picture &pic) {
    Bytes b;
    for (uint32_t v : pic.px) put_pixel(b, v);
    return b;
}

Bytes copyrect_payload(uint16_t src_x, uint16_t src_y) {
    Bytes b;
    put_u16(b, src_x);
    put_u16(b, src_y);
    return b;
}

// Kept apart from the subrectangles so that a count can be announced without that many following.
Bytes rre_header(uint32_t count, uint32_t background) {
    Bytes b;
    put_u32(b, count);
    put_pixel(b, background);
    return b;
}

Bytes rre_subrect(const RreSubrect &s) {
    Bytes b;
    put_pixel(b, s.pixel);
    put_u16(b, s.x);
    put_u16(b, s.y);
    put_u16(b, s.w);
    put_u16(b, s.h);
    return b;
}

Bytes rre_payload(uint32_t background, const std::vector<RreSubrect> &subrects) {
    Bytes b = rre_header(static_cast<uint32_t>(subrects.size()), background);
    for (const auto &s : subrects) append(b, rre_subrect(s));
    return b;
}

namespace {

// The map runs in ascending order and only a higher count replaces the best, so a tie goes to the
// smallest value and the encoding stays repeatable. No pixels gives 0.
uint32_t most_common(const std::vector<uint32_t> &px) {
    std::map<uint32_t, int> n;
    for (uint32_t v : px) ++n[v];
    uint32_t best = px.empty() ? 0 : px[0];
    int best_n = 0;
    for (auto [v, k] : n)
        if (k > best_n) best = v, best_n = k;
    return best;
}

struct Run {
    int x, y, len;
    uint32_t colour;
};

// Horizontal runs of pixels other than bg, row by row.
std::vector<Run> runs_except(const Picture &pic, uint32_t bg) {
    std::vector<Run> runs;
    for (int y = 0; y < pic.h; ++y) {
        int x = 0;
        while (x < pic.w) {
            uint32_t v = pic.at(x, y);
            int end = x + 1;
            while (end < pic.w && pic.at(end, y) == v) ++end;
            // Background runs are skipped but still move x on, so the gaps between runs are what
            // the decoder's background fill must cover.
            if (v != bg) runs.push_back({x, y, end - x, v});
            x = end;
        }
    }
    return runs;
}

}  // namespace

// Each run becomes a subrectangle one pixel high; equal runs in neighbouring rows are not merged.
// A 4 x 1 picture 7 7 9 9 ties, takes 7 as background and yields one subrectangle of colour 9 at x
// 2, width 2.
Bytes rre_from_picture(const Picture &pic) {
    uint32_t bg = most_common(pic.px);
    std::vector<RreSubrect> subs;
    for (const Run &r : runs_except(pic, bg))
        subs.push_back({r.colour, static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y),
                        static_cast<uint16_t>(r.len), 1});
    return rre_payload(bg, subs);
}

// Position and size share nibbles, so x and y must be 0 to 15 and w and h 1 to 16, stored less
// one. x 3, y 5, w 16, h 1 gives 0x35 and 0xF0.
HextileSubrect hextile_subrect(int x, int y, int w, int h, uint32_t colour) {
    return {static_cast<uint8_t>((x << 4) | y), static_cast<uint8_t>(((w - 1) << 4) | (h - 1)),
            colour};
}

Bytes hextile_tile(const HextileTile &t) {
    Bytes b{t.subenc};
    // A raw tile is pixels alone: the other flags and fields are ignored.
    if (t.subenc & HT_RAW) {
        for (uint32_t v : t.raw) put_pixel(b, v);
        return b;
    }
    // The order is fixed by the protocol: background, foreground, count, subrectangles. The count
    // is one byte, so t.subrects may hold at most 255.
    if (t.subenc & HT_BG) put_pixel(b, t.bg);
    if (t.subenc & HT_FG) put_pixel(b, t.fg);
    if (t.subenc & HT_ANY_SUBRECTS) {
        put_u8(b, static_cast<uint8_t>(t.subrects.size()));
        for (const auto &s : t.subrects) {
            if (t.subenc & HT_COLOURED) put_pixel(b, s.colour);
            put_u8(b, s.xy);
            put_u8(b, s.wh);
        }
    }
    return b;
}

Bytes hextile_tiles(const std::vector<HextileTile> &tiles) {
    Bytes b;
    for (const auto &t : tiles) append(b, hextile_tile(t));
    return b;
}

namespace {

// The cheapest tile for one 16 x 16 (or smaller) part, given the colours the decoder carries.
HextileTile hextile_choose(const Picture &tile, uint32_t &bg, uint32_t &fg) {
    HextileTile raw;
    raw.subenc = HT_RAW;
    raw.raw = tile.px;
    // The flags byte and four bytes per pixel, 1025 for a full 16 x 16 tile.
    const size_t raw_size = 1 + 4 * tile.px.size();

    uint32_t tile_bg = most_common(tile.px);
    std::vector<Run> runs = runs_except(tile, tile_bg);
    HextileTile t;
    t.bg = tile_bg;
    if (tile_bg != bg) t.subenc |= HT_BG;
    if (!runs.empty()) {
        // The one-byte count would wrap: 256 runs would be announced as 0.
        if (runs.size() > 255) return raw;
        bool mono = std::all_of(runs.begin(), runs.end(),
                                [&](const Run &r) { return r.colour == runs[0].colour; });
        t.subenc |= HT_ANY_SUBRECTS;
        // With a single run colour each subrectangle costs 2 bytes and the colour is sent at most
        // once; with several, each carries its own and costs 6.
        if (mono) {
            t.fg = runs[0].colour;
            if (t.fg != fg) t.subenc |= HT_FG;
        } else {
            t.subenc |= HT_COLOURED;
        }
        for (const Run &r : runs)
            t.subrects.push_back(hextile_subrect(r.x, r.y, r.len, 1, r.colour));
    }
    // A tie goes to raw. The carried colours are updated only below this point, because a raw tile
    // sends neither of them.
    if (hextile_tile(t).size() >= raw_size) return raw;
    bg = tile_bg;
    if (t.subenc & HT_FG) fg = t.fg;
    return t;
}

}  // namespace

Bytes hextile_from_picture(const Picture &pic) {
    Bytes out;
    // These carry over from tile to tile, so the tiles must be chosen in the order they are sent,
    // left to right and then down.
    uint32_t bg = 0, fg = 0;
    for (int ty = 0; ty < pic.h; ty += 16)
        for (int tx = 0; tx < pic.w; tx += 16) {
            Picture tile = pic.crop(tx, ty, std::min(16, pic.w - tx), std::min(16, pic.h - ty));
            append(out, hextile_tile(hextile_choose(tile, bg, fg)));
        }
    return out;
}

// Writes len - 1 as bytes of 255 and a final byte below 255, which ends the length. 255 gives 254,
// 256 gives 255 0, and 600 gives 255 255 89. A length of 0 is refused, since len - 1 would wrap to
// the largest 32-bit value.
Bytes zrle_run_length(uint32_t len) {
    if (len == 0) throw std::invalid_argument("run length 0");
    Bytes b;
    uint32_t rest = len - 1;
    while (rest >= 255) {
        b.push_back(255);
        rest -= 255;
    }
    b.push_back(static_cast<uint8_t>(rest));
    return b;
}

Bytes zrle_raw_tile(const std::vector<uint32_t> &px) {
    Bytes b{0};
    for (uint32_t v : px) put_cpixel(b, v);
    return b;
}

Bytes zrle_solid_tile(uint32_t colour) {
    Bytes b{1};
    put_cpixel(b, colour);
    return b;
}

namespace {

// Bits per index for a palette of n colours; the results all divide 8, so an index never straddles
// two bytes.
int packed_bits(size_t n) {
    return n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
}

}  // namespace

Bytes zrle_packed_tile(const std::vector<uint32_t> &palette, const std::vector<uint8_t> &indices,
                       int tw) {
    // tw is tested before the remainder is taken, which keeps a width of 0 from dividing by zero.
    if (palette.size() < 2 || palette.size() > 127 || tw <= 0 || indices.size() % tw != 0)
        throw std::invalid_argument("bad packed tile");
    Bytes b{static_cast<uint8_t>(palette.size())};
    for (uint32_t v : palette) put_cpixel(b, v);
    const int bits = packed_bits(palette.size());
    // Each row starts on a new byte, with the first pixel in the highest bits. With three colours
    // (2 bits each) the row 1 2 0 1 2 packs to 0x61, and the lone last index is shifted up to
    // 0x80.
    for (size_t row = 0; row < indices.size() / tw; ++row) {
        unsigned acc = 0;
        int held = 0;
        for (int c = 0; c < tw; ++c) {
            acc = (acc << bits) | (indices[row * tw + c] & ((1u << bits) - 1));
            held += bits;
            if (held == 8) {
                b.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                held = 0;
            }
        }
        if (held > 0) b.push_back(static_cast<uint8_t>(acc << (8 - held)));
    }
    return b;
}

Bytes zrle_plain_rle_tile(const std::vector<std::pair<uint32_t, uint32_t>> &runs) {
    Bytes b{128};
    for (auto [colour, len] : runs) {
        put_cpixel(b, colour);
        append(b, zrle_run_length(len));
    }
    return b;
}

Bytes zrle_palette_rle_tile(const std::vector<uint32_t> &palette,
                            const std::vector<std::pair<uint8_t, uint32_t>> &runs) {
    // Either bad size would spoil the type byte: 128 | 0 and 128 | 128 both give 128, the plain
    // RLE type.
    if (palette.empty() || palette.size() > 127) throw std::invalid_argument("bad palette");
    Bytes b{static_cast<uint8_t>(128 | palette.size())};
    for (uint32_t v : palette) put_cpixel(b, v);
    for (auto [index, len] : runs) {
        // The top bit says whether a length follows. Index 5 is the single byte 05 for one pixel,
        // but 85 02 for a run of three.
        if (len == 1) {
            b.push_back(index & 0x7F);
        } else {
            b.push_back(index | 0x80);
            append(b, zrle_run_length(len));
        }
    }
    return b;
}

namespace {

// Builds each form that can hold the tile and keeps the shortest. On equal size the earlier one
// stays, in the order raw, plain RLE, packed palette, palette RLE. A 64 x 64 tile of two colours
// in alternating columns takes 12289 bytes raw and 519 packed.
Bytes zrle_choose(const Picture &tile) {
    std::vector<uint32_t> palette;
    std::map<uint32_t, uint8_t> index_of;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t v : tile.px) {
        // The top byte is not sent, so pixels that differ only there must count as one colour.
        uint32_t rgb = v & 0xFFFFFF;
        // Collecting stops at 128 colours, one more than a palette may have, which is enough to
        // mark the tile as having too many.
        if (!index_of.count(rgb) && palette.size() < 128) {
            index_of[rgb] = static_cast<uint8_t>(palette.size());
            palette.push_back(rgb);
        }
        if (!runs.empty() && runs.back().first == rgb)
            ++runs.back().second;
        else
            runs.push_back({rgb, 1});
    }
    if (palette.size() == 1) return zrle_solid_tile(palette[0]);

    Bytes best = zrle_raw_tile(tile.px);
    auto consider = [&best](Bytes candidate) {
        if (candidate.size() < best.size()) best = std::move(candidate);
    };
    consider(zrle_plain_rle_tile(runs));
    // At 127 or fewer no colour was left out, so the index_of lookups below find a real entry.
    if (palette.size() <= 127) {
        std::vector<uint8_t> indices;
        for (uint32_t v : tile.px) indices.push_back(index_of[v & 0xFFFFFF]);
        consider(zrle_packed_tile(palette, indices, tile.w));
        std::vector<std::pair<uint8_t, uint32_t>> index_runs;
        for (auto [rgb, len] : runs) index_runs.push_back({index_of[rgb], len});
        consider(zrle_palette_rle_tile(palette, index_runs));
    }
    return best;
}

}  // namespace

// Yields the tile data before compression; it must still go through ZrleStream::payload to become
// a rectangle's payload.
Bytes zrle_tiles_from_picture(const Picture &pic) {
    Bytes out;
    for (int ty = 0; ty < pic.h; ty += 64)
        for (int tx = 0; tx < pic.w; tx += 64)
            append(out, zrle_choose(
                            pic.crop(tx, ty, std::min(64, pic.w - tx), std::min(64, pic.h - ty))));
    return out;
}

ZrleStream::ZrleStream() {
    if (deflateInit(&z_, Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("deflateInit failed");
}

ZrleStream::~ZrleStream() {
    deflateEnd(&z_);
}

// Compresses data as the next piece of one continuing stream. The sync flush pushes out all input
// given so far, so the decoder can finish this rectangle without waiting for the next.
Bytes ZrleStream::compress(const Bytes &data) {
    Bytes out;
    z_.next_in = const_cast<Bytef *>(data.data());
    z_.avail_in = static_cast<uInt>(data.size());
    uint8_t chunk[16384];
    do {
        z_.next_out = chunk;
        z_.avail_out = sizeof chunk;
        int r = deflate(&z_, Z_SYNC_FLUSH);
        // Z_BUF_ERROR: nothing new to flush (empty input after an earlier flush).
        if (r != Z_OK && r != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
        // Only the used part of the chunk is taken. A chunk filled to the end may mean more output
        // is waiting, so the loop then goes round again even with all input consumed.
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z_.avail_out));
    } while (z_.avail_out == 0 || z_.avail_in > 0);
    // Nothing new after an earlier flush gives no bytes at all, but a rectangle's length must
    // not be 0: an empty stored block is a no-op for the inflater and leaves deflate's state alone.
    if (out.empty()) out = {0x00, 0x00, 0x00, 0xFF, 0xFF};
    return out;
}

Bytes ZrleStream::payload(const Bytes &data) {
    Bytes compressed = compress(data);
    return zrle_payload_raw(static_cast<uint32_t>(compressed.size()), compressed);
}

// length is written as given and not compared with data.size(), so a test can announce more or
// fewer bytes than follow.
Bytes zrle_payload_raw(uint32_t length, const Bytes &data) {
    Bytes b(4 + data.size());
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    std::copy(data.begin(), data.end(), b.begin() + 4);
    return b;
}

}  // namespace vt
