#include "decoder_runs.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "decoders/cpu_features.h"
#include "decoders/decoders.h"
#include "decoders/inflate_stream.h"
#include "piece_source.h"
#include "rfb/protocol.h"
#include "tight_walk.h"

namespace vfuzz {

namespace {

// Up to two ZRLE tiles and eight Hextile ones each way (a whole 64-pixel width or height, not
// both), in an area small enough to keep each run short: decoding under the sanitizers and
// coverage costs tens of nanoseconds a pixel.
constexpr int MAX_SIDE = 128;
constexpr int MAX_AREA = 2048;
constexpr size_t HEAD = 3;
// More rectangles, or more of their area, add little that a few do not, and cost time: a pass
// stops before the rectangle that would go past either bound.
constexpr int MAX_RECTS = 64;
constexpr int MAX_RECT_PIXELS = 2 * MAX_AREA;
// The target's rows are further apart than its width, with guard pixels between them and whole
// rows of them above and below.
constexpr size_t GUARD_COLUMNS = 8;
constexpr size_t GUARD_ROWS = 2;
constexpr uint32_t GUARD = 0xA5C3E10Fu;
// Room for the deflated form of the longest tile data (65535 bytes) on a sync flush.
constexpr size_t PACK_ROOM = 65536 + 4096;

std::string fault(const char *format, long a = 0, long b = 0, long c = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// A w x h target inside guard pixels, its pixels a fixed pattern to begin with, and a copy of
// the whole buffer as it should be outside the rectangle being drawn.
class guarded_target {
   public:
    void start(int w, int h) {
        w_ = w;
        h_ = h;
        pitch_ = static_cast<size_t>(w) + 2 * GUARD_COLUMNS;
        // Consecutive inputs mostly share their size: the fresh buffer is made once for each.
        static std::vector<uint32_t> fresh;
        static int fresh_w = 0, fresh_h = 0;
        if (w != fresh_w || h != fresh_h) {
            fresh.assign(pitch_ * (static_cast<size_t>(h) + 2 * GUARD_ROWS), GUARD);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    fresh[offset(y) + static_cast<size_t>(x)] =
                        0x9E3779B9u * static_cast<uint32_t>(y * MAX_SIDE + x + 1);
            fresh_w = w;
            fresh_h = h;
        }
        buffer_ = fresh;
        expected_ = fresh;
    }

    pixel_target view() { return {at(0), pitch_, w_, h_}; }

    // After r was drawn: "" when nothing outside r changed (nor, with inside_rect_only false,
    // outside the target), else where it did. r's pixels become the expected ones.
    std::string check_drawn(rect_area r, bool inside_rect_only) {
        if (!inside_rect_only)
            r = rect_area{0, 0, static_cast<uint16_t>(w_), static_cast<uint16_t>(h_)};
        const size_t first = offset(r.y) + r.x;
        if (!same(0, first)) return where_changed(0, first);
        for (int y = r.y; y < r.y + r.h; ++y) {
            // From the end of row y's part of r to the start of row y + 1's (or of the rest).
            const size_t from = offset(y) + r.x + r.w;
            const size_t to = y + 1 < r.y + r.h ? offset(y + 1) + r.x : buffer_.size();
            if (!same(from, to)) return where_changed(from, to);
            std::memcpy(expected_.data() + offset(y) + r.x, buffer_.data() + offset(y) + r.x,
                        static_cast<size_t>(r.w) * 4);
        }
        if (r.h == 0 && !same(first, buffer_.size())) return where_changed(first, buffer_.size());
        return "";
    }

    const std::vector<uint32_t> &buffer() const { return buffer_; }

   private:
    uint32_t *at(int y) { return buffer_.data() + offset(y); }
    // The index of row y's first pixel.
    size_t offset(int y) const {
        return (GUARD_ROWS + static_cast<size_t>(y)) * pitch_ + GUARD_COLUMNS;
    }
    bool same(size_t from, size_t to) const {
        return to <= from ||
               std::memcmp(buffer_.data() + from, expected_.data() + from, (to - from) * 4) == 0;
    }
    std::string where_changed(size_t from, size_t to) const {
        size_t i = from;
        while (i < to && buffer_[i] == expected_[i]) ++i;
        const long row = static_cast<long>(i / pitch_) - static_cast<long>(GUARD_ROWS);
        const long column = static_cast<long>(i % pitch_) - static_cast<long>(GUARD_COLUMNS);
        const bool inside = row >= 0 && row < h_ && column >= 0 && column < w_;
        return fault(inside ? "a write outside the rectangle at %ld, %ld"
                            : "a write outside the target at %ld, %ld",
                     column, row);
    }

    int w_ = 0;
    int h_ = 0;
    size_t pitch_ = 0;
    std::vector<uint32_t> buffer_;
    std::vector<uint32_t> expected_;
};

// What one pass made of the rectangles: each one's result and the stream offset after it.
struct pass_record {
    std::vector<int> results;
    std::vector<uint64_t> ends;

    void clear() {
        results.clear();
        ends.clear();
    }
};

// One decoder of the encoding from the library's table, kept from input to input and reset for
// each, as a handle keeps its decoders from connection to connection.
rect_decoder *decoder_for(int32_t encoding, int pass) {
    static std::map<std::pair<int32_t, int>, std::unique_ptr<decoder_set>> sets;
    auto &set = sets[{encoding, pass}];
    if (!set) set = std::make_unique<decoder_set>();
    rect_decoder *decoder = set->find(encoding);
    if (decoder != nullptr) decoder->reset();
    return decoder;
}

// Decodes the rectangles of stream[0, n) into target, with the bytes held in memory (piece 0)
// or handed out piece bytes a receive. Draws outside a rectangle are looked for after each one
// from memory; the pass in pieces must end with the same pixels, and is looked at once at its end
// for writes outside the target. "" or the fault found.
std::string decode_pass(int32_t encoding, const uint8_t *stream, size_t n, size_t piece,
                        guarded_target &target, pass_record &record) {
    rect_decoder *decoder = decoder_for(encoding, piece == 0 ? 0 : 1);
    if (decoder == nullptr) return "no decoder for the encoding";
    static vnc_in_stream in;
    vt::PieceSource pieces(stream, n, piece);
    if (piece == 0)
        in_attach_memory(&in, stream, n);
    else
        in_attach(&in, &pieces);
    const pixel_target t = target.view();
    // RRE subrectangles may reach past their rectangle (they are cut to the target); every other
    // encoding draws inside its rectangle alone.
    const bool inside_rect_only = encoding != rfb::ENCODING_RRE;
    std::string result;
    int pixels = 0;
    for (int i = 0; i < MAX_RECTS && result.empty(); ++i) {
        uint8_t head[4];
        if (in_read(&in, head, 4) != 0) break;
        const rect_area r{head[0], head[1], head[2], head[3]};
        if (r.x + r.w > t.width || r.y + r.h > t.height) break;
        pixels += r.w * r.h;
        if (pixels > MAX_RECT_PIXELS) break;
        decode_context ctx;
        const int rc = decoder->decode(&in, t, r, ctx);
        const uint64_t end = in_offset(&in);
        record.results.push_back(rc);
        record.ends.push_back(end);
        if (end > n)
            result = fault("rectangle %ld left the stream at %ld, past its end at %ld", i,
                           static_cast<long>(end), static_cast<long>(n));
        if (result.empty() && piece == 0) result = target.check_drawn(r, inside_rect_only);
        if (rc != 0) break;
    }
    if (result.empty() && piece != 0) result = target.check_drawn({}, false);
    in_attach(&in, nullptr);
    return result;
}

// "" when the two passes decoded the same rectangles with the same results, left the stream at
// the same places and made the same pixels, else how they differ.
std::string compare_passes(const pass_record &a, const guarded_target &a_target,
                           const pass_record &b, const guarded_target &b_target) {
    if (a.results != b.results)
        return fault("the passes decoded %ld and %ld rectangles, or with other results",
                     static_cast<long>(a.results.size()), static_cast<long>(b.results.size()));
    for (size_t i = 0; i < a.ends.size(); ++i)
        if (a.ends[i] != b.ends[i])
            return fault("rectangle %ld ended at %ld from memory and at %ld in pieces",
                         static_cast<long>(i), static_cast<long>(a.ends[i]),
                         static_cast<long>(b.ends[i]));
    if (a_target.buffer() != b_target.buffer())
        return "the pixels differ between the vector pass from memory and the scalar one in pieces";
    return "";
}

// The one damage that ISA-L's inflate takes and zlib's refuses: a dynamic block whose code
// lengths make an unusable code set (an incomplete one, which ISA-L decodes as long as no code
// outside it comes). True when zlib, inflating the ZRLE payloads of the rectangles a pass read,
// refuses the payload of the last one, the one that pass failed on, for that reason.
bool zlib_refuses_a_code_set(const uint8_t *stream, size_t n, const pass_record &pass) {
    if (pass.results.empty() || pass.results.back() == 0) return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    inflateValidate(&z, 0);
    static std::vector<uint8_t> out(65536);
    bool refused = false;
    size_t at = 0;  // where the rectangle's x, y, w, h begin
    for (size_t i = 0; i < pass.results.size() && n - at >= 8; ++i) {
        const uint32_t length = rfb::be32(stream + at + 4);
        if (length > n - at - 8) break;
        z.next_in = const_cast<uint8_t *>(stream + at + 8);
        z.avail_in = length;
        int ret = Z_OK;
        while (z.avail_in > 0 && ret == Z_OK) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            ret = inflate(&z, Z_SYNC_FLUSH);
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            const char *why = z.msg != nullptr ? z.msg : "";
            refused = i + 1 == pass.results.size() &&
                      (std::strcmp(why, "invalid code lengths set") == 0 ||
                       std::strcmp(why, "invalid literal/lengths set") == 0 ||
                       std::strcmp(why, "invalid distances set") == 0);
            break;
        }
        at = pass.ends[i];
    }
    inflateEnd(&z);
    return refused;
}

// Both passes over one stream, with the target and piece size that the input's head gives; ""
// when they agree and every check held.
std::string decode_twice(int32_t encoding, const uint8_t *head, const uint8_t *stream, size_t n) {
    const int w = 1 + head[0] % MAX_SIDE, h = std::min(1 + head[1] % MAX_SIDE, MAX_AREA / w);
    const size_t piece = std::max<size_t>(1 + head[2] % 64, n / 64);
    // Kept from input to input, so that a run allocates nothing of its own.
    static guarded_target vector_target, scalar_target;
    static pass_record vector_pass, scalar_pass;
    vector_pass.clear();
    vector_target.start(w, h);
    std::string result = decode_pass(encoding, stream, n, 0, vector_target, vector_pass);
    if (!result.empty()) return "from memory: " + result;
    auto scalar_in_pieces = [&](inflate_kind inflate) {
        scalar_pass.clear();
        scalar_target.start(w, h);
        const int saved = cpu_level_limit.exchange(CPU_BASELINE);
        const int saved_inflate = inflate_choice.exchange(static_cast<int>(inflate));
        std::string r = decode_pass(encoding, stream, n, piece, scalar_target, scalar_pass);
        inflate_choice.store(saved_inflate);
        cpu_level_limit.store(saved);
        if (!r.empty()) return fault("in pieces of %ld, scalar: ", static_cast<long>(piece)) + r;
        return compare_passes(vector_pass, vector_target, scalar_pass, scalar_target);
    };
    result = scalar_in_pieces(inflate_kind::zlib);
    // Where zlib refused a code set that ISA-L took, the inflates rightly part; the scalar pass
    // in pieces with ISA-L must then agree with the first in everything.
    if (!result.empty() && encoding == rfb::ENCODING_ZRLE &&
        inflate_choice.load() == static_cast<int>(inflate_kind::isal) &&
        zlib_refuses_a_code_set(stream, n, scalar_pass))
        result = scalar_in_pieces(inflate_kind::isal);
    return result;
}

std::string run_decoder(int32_t encoding, const uint8_t *data, size_t n) {
    if (n < HEAD) return "";
    return decode_twice(encoding, data, data + HEAD, n - HEAD);
}

// Deflates len bytes at in on z into packed, ending on a sync flush so that later input may refer
// back into it; returns the deflated length.
size_t deflate_sync(z_stream &z, const uint8_t *in, size_t len, std::vector<uint8_t> &packed) {
    z.next_in = const_cast<uint8_t *>(in);
    z.avail_in = static_cast<uInt>(len);
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_SYNC_FLUSH);
    return packed.size() - z.avail_out;
}

// The decoder input of run_zrle_rects, made from the rectangles after its head: the tile data of
// each deflated on one stream.
void zrle_stream_from_tiles(const uint8_t *data, size_t n, std::vector<uint8_t> &out) {
    // One deflate state for every input, started afresh for each; the fastest level and the
    // smallest hash table (which each start clears) still refer back across rectangles.
    static z_stream z = [] {
        z_stream s{};
        deflateInit2(&s, Z_BEST_SPEED, Z_DEFLATED, 15, 1, Z_DEFAULT_STRATEGY);
        return s;
    }();
    static std::vector<uint8_t> packed(PACK_ROOM);
    out.clear();
    if (deflateReset(&z) != Z_OK) return;
    size_t pos = 0;
    for (int i = 0; i < MAX_RECTS && n - pos >= 6; ++i) {
        const uint8_t *head = data + pos;
        size_t len = rfb::be16(head + 4);
        pos += 6;
        if (len > n - pos) len = n - pos;
        // Every rectangle ends on a sync flush, so later ones may refer back into earlier ones.
        const size_t size = deflate_sync(z, data + pos, len, packed);
        pos += len;
        out.insert(out.end(), head, head + 4);
        uint8_t length[4];
        rfb::put32(length, static_cast<uint32_t>(size));
        out.insert(out.end(), length, length + 4);
        out.insert(out.end(), packed.data(), packed.data() + size);
    }
}

// The decoder input of run_tight_rects, made from the rectangles after its head.
void tight_stream_from_parts(const uint8_t *data, size_t n, std::vector<uint8_t> &out) {
    static z_stream z[4];
    static bool started = false;
    if (!started) {
        for (z_stream &s : z) {
            s = z_stream{};
            deflateInit2(&s, Z_BEST_SPEED, Z_DEFLATED, 15, 1, Z_DEFAULT_STRATEGY);
        }
        started = true;
    }
    static std::vector<uint8_t> packed(PACK_ROOM);
    out.clear();
    for (z_stream &s : z)
        if (deflateReset(&s) != Z_OK) return;
    size_t pos = 0;
    for (int i = 0; i < MAX_RECTS && n - pos >= 6; ++i) {
        const uint8_t *head = data + pos;
        const uint8_t control = head[4];
        size_t pre = head[5];
        pos += 6;
        if (pre > n - pos) pre = n - pos;
        out.insert(out.end(), head, head + 5);
        out.insert(out.end(), data + pos, data + pos + pre);
        pos += pre;
        if (n - pos < 2) break;
        size_t len = rfb::be16(data + pos);
        pos += 2;
        if (len > n - pos) len = n - pos;
        for (int s = 0; s < 4; ++s)
            if (control & (1u << s)) deflateReset(&z[s]);
        if ((control & 0x80) == 0 && len >= 12) {
            const size_t size = deflate_sync(z[(control >> 4) & 3], data + pos, len, packed);
            vt::put_tight_length(out, size);
            out.insert(out.end(), packed.data(), packed.data() + size);
        } else {
            out.insert(out.end(), data + pos, data + pos + len);
        }
        pos += len;
    }
}

}  // namespace

std::string run_raw(const uint8_t *data, size_t n) {
    return run_decoder(rfb::ENCODING_RAW, data, n);
}
std::string run_copyrect(const uint8_t *data, size_t n) {
    return run_decoder(rfb::ENCODING_COPYRECT, data, n);
}
std::string run_rre(const uint8_t *data, size_t n) {
    return run_decoder(rfb::ENCODING_RRE, data, n);
}
std::string run_hextile(const uint8_t *data, size_t n) {
    return run_decoder(rfb::ENCODING_HEXTILE, data, n);
}
std::string run_zrle(const uint8_t *data, size_t n) {
    return run_decoder(rfb::ENCODING_ZRLE, data, n);
}

std::string run_tight(const uint8_t *data, size_t n) {
    return run_decoder(rfb::ENCODING_TIGHT, data, n);
}

std::string run_tight_rects(const uint8_t *data, size_t n) {
    if (n < HEAD) return "";
    static std::vector<uint8_t> stream;
    tight_stream_from_parts(data + HEAD, n - HEAD, stream);
    return decode_twice(rfb::ENCODING_TIGHT, data, stream.data(), stream.size());
}

std::string run_zrle_rects(const uint8_t *data, size_t n) {
    if (n < HEAD) return "";
    static std::vector<uint8_t> stream;
    zrle_stream_from_tiles(data + HEAD, n - HEAD, stream);
    return decode_twice(rfb::ENCODING_ZRLE, data, stream.data(), stream.size());
}

}  // namespace vfuzz
