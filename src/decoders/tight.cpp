// Tight rectangles: a control byte, then a solid fill, a JPEG image, or pixel data through one of
// four zlib streams after a copy, palette or gradient filter. Pixels travel as 3 bytes, red,
// green, blue (the client's format has depth 24 in 32 bits). The decoder owns the four streams,
// which live from rectangle to rectangle until the control byte resets them, and the buffers the
// data pass through: inflated a chunk of whole rows at a time, each chunk drawn before the next,
// so that the filtered data stay in cache and a tall rectangle costs no more memory than a short
// one.
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "decoders/cpu_features.h"
#include "decoders/decoders.h"
#include "decoders/tight_jpeg.h"
#include "memory/page_block.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int STREAMS = 4;
constexpr uint8_t FILL = 0x8;
constexpr uint8_t JPEG = 0x9;
constexpr uint8_t FILTER_COPY = 0;
constexpr uint8_t FILTER_PALETTE = 1;
constexpr uint8_t FILTER_GRADIENT = 2;
// Filtered data shorter than this travel as they are, without zlib and without a length.
constexpr size_t MIN_COMPRESSED = 12;
// About this many bytes of filtered data are inflated before they are drawn (at least a row):
// few inflate calls (each ends by copying its last 32 KB into zlib's window), and the chunk stays
// in the CPU's second-level cache.
constexpr size_t CHUNK = 262144;
// The 16-byte loads of the pixel conversion may read this far past a chunk's data.
constexpr size_t SLACK = 16;
// A chunk buffer larger than this (a row of more than CHUNK bytes) is given back after its
// rectangle; payloads are at most 4 MiB (the compact length's bound) and their buffer is kept.
constexpr size_t MAX_KEPT_BUFFER = 1u << 20;

// Bytes that are written before they are read, kept between rectangles in a page block (so that
// they leave the process with the connection): grown without keeping what they held.
class byte_buffer {
   public:
    // At least n bytes; growing at least doubles, so that payloads growing a little at a time
    // do not each cost fresh pages.
    uint8_t *get(size_t n) {
        if (n > block_.capacity()) {
            const size_t grown = n < 2 * block_.capacity() ? 2 * block_.capacity() : n;
            if (!block_.make(grown)) return nullptr;
        }
        return block_.data();
    }
    size_t size() const { return block_.size(); }
    void release() { block_.reset(); }

   private:
    page_block block_;
};

inline uint32_t tpixel(const uint8_t *p) {
    return 0xFF000000u | static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
           p[2];
}

// n 3-byte pixels from src into dst, scalar.
void rgb_row_scalar(const uint8_t *src, uint32_t *dst, int n) {
    for (int i = 0; i < n; ++i, src += 3) dst[i] = tpixel(src);
}

#if defined(__x86_64__)
// Four pixels a shuffle; the loads read up to 4 bytes past the 12 they use, which the chunk
// buffer's slack covers.
__attribute__((target("ssse3"))) void rgb_row_ssse3(const uint8_t *src, uint32_t *dst, int n) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i top = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    int i = 0;
    for (; i + 4 <= n; i += 4, src += 12) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                         _mm_or_si128(_mm_shuffle_epi8(in, order), top));
    }
    rgb_row_scalar(src, dst + i, n - i);
}
#endif

using rgb_row_fn = void (*)(const uint8_t *, uint32_t *, int);

rgb_row_fn pick_rgb_row() {
#if defined(__x86_64__)
    if (cpu_has(CPU_SSSE3)) return rgb_row_ssse3;
#endif
    return rgb_row_scalar;
}

// One component's prediction from its left, upper and upper-left neighbours.
inline int predict(int left, int up, int up_left) {
    const int p = left + up - up_left;
    return p < 0 ? 0 : p > 255 ? 255 : p;
}

// What a rectangle's filtered data are and where their rows go.
struct row_sink {
    uint8_t filter;
    uint32_t *row;  // the target pixel of the next row's first column
    size_t pitch;
    int w;
    int colours;  // palette filter
    size_t row_bytes;
};

class tight_decoder final : public rect_decoder {
   public:
    ~tight_decoder() override { release(); }

    int decode(vnc_in_stream *in, const pixel_target &target, const rect_area &r,
               decode_context &ctx) override {
        uint8_t control;
        if (in_u8(in, &control) != 0) return -1;
        for (int i = 0; i < STREAMS; ++i)
            if (control & (1u << i)) {
                if (!reset_stream(i)) return fail(ctx, "Tight: out of memory");
            }
        const uint8_t kind = control >> 4;
        int result;
        if (kind == FILL)
            result = decode_fill(in, target, r);
        else if (kind == JPEG)
            result = decode_jpeg(in, target, r, ctx);
        else if ((kind & 0x8) == 0)
            result = decode_basic(in, target, r, ctx, control);
        else
            return fail(ctx, (kind & 0xB) == 0xA ? "Tight: data without zlib, never asked for"
                                                 : "Tight: invalid compression control");
        trim_buffers();
        return result;
    }

    void reset() override {
        for (int i = 0; i < STREAMS; ++i) end_stream(i);
    }

    void release() override {
        reset();
        jpeg_.release();
        chunk_.release();
        payload_.release();
        std::vector<uint8_t>().swap(up_);
    }

    bool holds_resources() const override {
        for (int i = 0; i < STREAMS; ++i)
            if (ready_[i]) return true;
        return jpeg_.holds_resources() || chunk_.size() != 0 || payload_.size() != 0 ||
               up_.capacity() != 0;
    }

   private:
    static int fail(decode_context &ctx, const char *text) {
        ctx.error = text;
        return -1;
    }

    void end_stream(int i) {
        if (ready_[i]) inflateEnd(&zs_[i]);
        ready_[i] = false;
        failed_[i] = false;
    }

    bool reset_stream(int i) {
        failed_[i] = false;
        return !ready_[i] || inflateReset(&zs_[i]) == Z_OK;
    }

    // The stream, set up on its first use.
    z_stream *stream(int i) {
        if (!ready_[i]) {
            std::memset(&zs_[i], 0, sizeof zs_[i]);
            if (inflateInit(&zs_[i]) != Z_OK) return nullptr;
            ready_[i] = true;
        }
        return &zs_[i];
    }

    void trim_buffers() {
        if (chunk_.size() > MAX_KEPT_BUFFER + SLACK) chunk_.release();
    }

    static int decode_fill(vnc_in_stream *in, const pixel_target &target, const rect_area &r) {
        uint8_t rgb[3];
        if (in_read(in, rgb, 3) != 0) return -1;
        target.fill(r.x, r.y, r.w, r.h, tpixel(rgb));
        return 0;
    }

    // A compact length: 7 bits in each of the first two bytes while the top bit says more
    // follow, then 8; at most 22 bits.
    static int read_length(vnc_in_stream *in, uint32_t *out) {
        uint8_t b;
        if (in_u8(in, &b) != 0) return -1;
        uint32_t v = b & 0x7Fu;
        if (b & 0x80) {
            if (in_u8(in, &b) != 0) return -1;
            v |= (b & 0x7Fu) << 7;
            if (b & 0x80) {
                if (in_u8(in, &b) != 0) return -1;
                v |= static_cast<uint32_t>(b) << 14;
            }
        }
        *out = v;
        return 0;
    }

    // The next n bytes: in place when the stream holds them, else read into the payload buffer.
    const uint8_t *read_payload(vnc_in_stream *in, uint32_t n) {
        static const uint8_t nothing = 0;
        if (n == 0) return &nothing;
        if (const uint8_t *held = in_take_held(in, n)) return held;
        uint8_t *buffer = payload_.get(n);
        if (buffer == nullptr || in_read(in, buffer, n) != 0) return nullptr;
        return buffer;
    }

    int decode_jpeg(vnc_in_stream *in, const pixel_target &target, const rect_area &r,
                    decode_context &ctx) {
        uint32_t length;
        if (read_length(in, &length) != 0) return -1;
        const uint8_t *data = read_payload(in, length);
        if (data == nullptr) return -1;
        if (r.w == 0 || r.h == 0)
            return length == 0 ? 0 : fail(ctx, "Tight: JPEG data for an empty rectangle");
        const char *error = jpeg_.decode(data, length, target, r.x, r.y, r.w, r.h);
        return error == nullptr ? 0 : fail(ctx, error);
    }

    int decode_basic(vnc_in_stream *in, const pixel_target &target, const rect_area &r,
                     decode_context &ctx, uint8_t control) {
        const int id = (control >> 4) & 3;
        uint8_t filter = FILTER_COPY;
        if ((control & 0x40) && in_u8(in, &filter) != 0) return -1;
        row_sink sink{filter, target.at(r.x, r.y), target.pitch, r.w, 0, 0};
        switch (filter) {
            case FILTER_COPY:
            case FILTER_GRADIENT:
                sink.row_bytes = static_cast<size_t>(r.w) * 3;
                break;
            case FILTER_PALETTE: {
                uint8_t last;
                if (in_u8(in, &last) != 0) return -1;
                sink.colours = last + 1;
                uint8_t rgb[256 * 3];
                if (in_read(in, rgb, static_cast<uint64_t>(sink.colours) * 3) != 0) return -1;
                for (int i = 0; i < sink.colours; ++i) palette_[i] = tpixel(rgb + 3 * i);
                // Entries past the palette are drawn before a row's range check fails: the same
                // value whatever came before.
                for (int i = sink.colours; i < 256; ++i) palette_[i] = 0;
                sink.row_bytes = sink.colours == 2 ? (static_cast<size_t>(r.w) + 7) / 8 : r.w;
                break;
            }
            default:
                return fail(ctx, "Tight: unknown filter");
        }
        if (filter == FILTER_GRADIENT) up_.assign(static_cast<size_t>(r.w) * 3, 0);
        const size_t total = sink.row_bytes * r.h;
        if (total == 0) return 0;
        if (total < MIN_COMPRESSED) {
            uint8_t data[MIN_COMPRESSED + SLACK] = {};
            if (in_read(in, data, total) != 0) return -1;
            return draw_rows(sink, data, r.h) ? 0 : fail(ctx, "Tight: palette index out of range");
        }
        if (failed_[id]) return fail(ctx, "Tight: zlib stream used after it failed");
        uint32_t length;
        if (read_length(in, &length) != 0) return -1;
        const uint8_t *zdata = read_payload(in, length);
        if (zdata == nullptr) return -1;
        z_stream *z = stream(id);
        if (z == nullptr) return fail(ctx, "Tight: out of memory");
        const char *error = inflate_rows(z, zdata, length, sink, r.h);
        if (error == nullptr) return 0;
        failed_[id] = true;
        return fail(ctx, error);
    }

    // Inflates the rectangle's rows chunk by chunk and draws each chunk. Null, or the failure.
    const char *inflate_rows(z_stream *z, const uint8_t *zdata, uint32_t length, row_sink &sink,
                             int rows) {
        const size_t per_chunk = sink.row_bytes >= CHUNK ? 1 : CHUNK / sink.row_bytes;
        uint8_t *chunk = chunk_.get(per_chunk * sink.row_bytes + SLACK);
        if (chunk == nullptr) return "Tight: out of memory";
        inflateValidate(z, 0);  // flushed, never finished: no check value to compare
        z->next_in = const_cast<uint8_t *>(zdata);
        z->avail_in = length;
        for (int done = 0; done < rows;) {
            const int n = rows - done < static_cast<int>(per_chunk) ? rows - done
                                                                    : static_cast<int>(per_chunk);
            z->next_out = chunk;
            z->avail_out = static_cast<uInt>(n * sink.row_bytes);
            while (z->avail_out > 0) {
                if (z->avail_in == 0) return "Tight: zlib data shorter than the rectangle";
                const int ret = inflate(z, Z_SYNC_FLUSH);
                if (ret == Z_STREAM_END && z->avail_out > 0)
                    return "Tight: zlib data shorter than the rectangle";
                if (ret != Z_OK && ret != Z_STREAM_END) return "Tight: bad zlib data";
            }
            if (!draw_rows(sink, chunk, n)) return "Tight: palette index out of range";
            done += n;
        }
        // What follows the rectangle's last byte is the flush's empty block: it must inflate
        // to nothing.
        while (z->avail_in > 0) {
            uint8_t extra;
            z->next_out = &extra;
            z->avail_out = 1;
            const int ret = inflate(z, Z_SYNC_FLUSH);
            if (z->avail_out == 0) return "Tight: zlib data longer than the rectangle";
            if (ret == Z_BUF_ERROR || ret == Z_STREAM_END) break;
            if (ret != Z_OK) return "Tight: bad zlib data";
        }
        if (z->avail_in > 0) return "Tight: bytes after the end of the zlib data";
        return nullptr;
    }

    // rows rows of filtered data at src (with SLACK readable bytes after them) into the target.
    // False when a palette index is out of range.
    bool draw_rows(row_sink &s, uint8_t *src, int rows) {
        switch (s.filter) {
            case FILTER_COPY: {
                const rgb_row_fn convert = pick_rgb_row();
                for (int y = 0; y < rows; ++y, src += s.row_bytes, s.row += s.pitch)
                    convert(src, s.row, s.w);
                return true;
            }
            case FILTER_GRADIENT:
                for (int y = 0; y < rows; ++y, src += s.row_bytes, s.row += s.pitch)
                    gradient_row(src, s.row, s.w);
                return true;
            default:
                break;
        }
        if (s.colours == 2) {
            // Four pixels for each half-byte of indices: one table of 16, two copies a byte.
            uint32_t quads[16][4];
            for (int q = 0; q < 16; ++q)
                for (int k = 0; k < 4; ++k) quads[q][k] = palette_[(q >> (3 - k)) & 1];
            for (int y = 0; y < rows; ++y, src += s.row_bytes, s.row += s.pitch) {
                const uint8_t *p = src;
                int x = 0;
                for (; x + 8 <= s.w; x += 8, ++p) {
                    std::memcpy(s.row + x, quads[*p >> 4], 16);
                    std::memcpy(s.row + x + 4, quads[*p & 15], 16);
                }
                for (int k = 0; x < s.w; ++x, ++k) s.row[x] = palette_[(*p >> (7 - k)) & 1];
            }
            return true;
        }
        // Indices past the palette read a zero entry; the range is checked once a row, in a
        // pass of its own that the compiler turns into vector compares.
        const unsigned n = static_cast<unsigned>(s.colours);
        for (int y = 0; y < rows; ++y, src += s.row_bytes, s.row += s.pitch) {
            uint8_t highest = 0;
            for (int x = 0; x < s.w; ++x) highest = src[x] > highest ? src[x] : highest;
            for (int x = 0; x < s.w; ++x) s.row[x] = palette_[src[x]];
            if (highest >= n) return false;
        }
        return true;
    }

    // One row of prediction differences into pixels; up_ holds the row above (zeros for the
    // first) and becomes this row.
    void gradient_row(const uint8_t *d, uint32_t *out, int w) {
        uint8_t *up = up_.data();
        int left[3] = {0, 0, 0}, up_left[3] = {0, 0, 0};
        for (int x = 0; x < w; ++x, d += 3, up += 3) {
            uint8_t v[3];
            for (int c = 0; c < 3; ++c) {
                v[c] = static_cast<uint8_t>(d[c] + predict(left[c], up[c], up_left[c]));
                up_left[c] = up[c];
                left[c] = v[c];
                up[c] = v[c];
            }
            out[x] = tpixel(v);
        }
    }

    z_stream zs_[STREAMS]{};
    bool ready_[STREAMS] = {};
    bool failed_[STREAMS] = {};
    uint32_t palette_[256] = {};
    tight_jpeg jpeg_;
    byte_buffer chunk_;        // inflated rows of the current chunk
    byte_buffer payload_;      // compressed or JPEG data the stream did not hold
    std::vector<uint8_t> up_;  // the gradient filter's row above
};

}  // namespace

std::unique_ptr<rect_decoder> make_tight_decoder() {
    return std::make_unique<tight_decoder>();
}
