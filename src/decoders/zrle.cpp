// ZRLE rectangles: one zlib stream per connection, 64 x 64 tiles of 3-byte compact pixels (the
// client's pixel format has depth 24). The decoder owns the stream and the buffer each rectangle
// is inflated into.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decoders/decoders.h"
#include "decoders/inflate_stream.h"
#include "decoders/zrle_kernels.h"
#include "memory/page_block.h"

std::atomic<bool> zrle_inflate_timing{false};
std::atomic<uint64_t> zrle_inflate_ns{0};

namespace {

constexpr uint32_t MAX_ZLIB_LENGTH = 0x1000000;
constexpr int TILE = 64;
// The most tile data one tile of p pixels can hold: its sub-encoding byte and a palette of 127
// entries, then 4 bytes a pixel (a plain run of one pixel is its 3 bytes and a length byte).
constexpr uint64_t TILE_HEAD_MOST = 1 + 127 * 3;
constexpr uint64_t PIXEL_MOST = 4;
// Room for data past the last tile, which are ignored (a rectangle without area still inflates
// its data, to keep the stream).
constexpr uint64_t INFLATE_SLACK = 65536;
// Deflate makes at most 1032 bytes of each byte it reads: a 258-byte match in a 1-bit length code
// and a 1-bit distance code.
constexpr uint64_t DEFLATE_MOST_RATIO = 1032;
// The largest inflate buffer kept from one rectangle to the next.
constexpr uint64_t MAX_KEPT_SCRATCH = 16u << 20;

// The most inflated data a w x h rectangle can use; more than this is damage.
uint64_t most_tile_data(const rect_area &r) {
    const uint64_t tiles =
        ((r.w + TILE - 1) / TILE) * static_cast<uint64_t>((r.h + TILE - 1) / TILE);
    return static_cast<uint64_t>(r.w) * r.h * PIXEL_MOST + tiles * TILE_HEAD_MOST + INFLATE_SLACK;
}

// The most that length compressed bytes can inflate to. Every piece ends on a flush (the inflate
// stream refuses one that does not), so a piece's output comes of its own bytes alone. A solid
// rectangle's few bytes thus ask for little room where its area would ask for 4 bytes a pixel:
// the drawing ring, which must find that room in one piece, holds more of them.
uint64_t most_inflated(uint32_t length) {
    return static_cast<uint64_t>(length) * DEFLATE_MOST_RATIO;
}

// Adds the time of its own life to zrle_inflate_ns, while the benchmark asks for it.
class inflate_timer {
   public:
    inflate_timer() : on_(zrle_inflate_timing.load(std::memory_order_relaxed)) {
        if (on_) start_ = std::chrono::steady_clock::now();
    }
    ~inflate_timer() {
        if (!on_) return;
        const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start_);
        zrle_inflate_ns.fetch_add(static_cast<uint64_t>(spent.count()), std::memory_order_relaxed);
    }
    inflate_timer(const inflate_timer &) = delete;
    inflate_timer &operator=(const inflate_timer &) = delete;

   private:
    bool on_;
    std::chrono::steady_clock::time_point start_;
};

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using malloc_buffer = std::unique_ptr<uint8_t, free_deleter>;

// The inflated data of one rectangle with a read position that never passes what inflate made.
struct tile_data {
    const uint8_t *data;
    uint64_t pos;
    uint64_t produced;

    bool byte(uint8_t *out) {
        if (pos >= produced) return false;
        *out = data[pos++];
        return true;
    }
    bool pixel(uint32_t *out) {
        if (pos + 3 > produced) return false;
        *out = cpixel24(data + pos);
        pos += 3;
        return true;
    }
    bool run_length(uint64_t *out) {
        uint64_t length = 1;
        uint8_t b;
        do {
            if (!byte(&b)) return false;
            length += b;
        } while (b == 255);
        *out = length;
        return true;
    }
};

struct tile_target {
    uint32_t *origin;  // target pixel at the tile's top-left corner
    size_t pitch;
    int tw;
    int th;

    uint32_t *row(int r) const { return origin + static_cast<size_t>(r) * pitch; }
};

inline uint32_t palette_pixel(const uint32_t *palette, int n, unsigned index) {
    index &= 0x7F;
    return static_cast<int>(index) < n ? palette[index] : 0;
}

int bits_for_palette(int n) {
    if (n == 2) return 1;
    if (n <= 4) return 2;
    if (n <= 16) return 4;
    return 8;
}

// The first `rows` rows of a raw tile of 3-byte compact pixels, all of whose bytes are there
// (the tile data end at `end`).
void convert_rows(const uint8_t *p, const uint8_t *end, const tile_target &t, int rows) {
    if (rows == 0) return;
    int col = zrle_convert_rows_vector(p, end, t.origin, t.pitch, t.tw, rows);
    if (col >= 0) {
        // Only the last row's tail is left.
        uint32_t *row = t.row(rows - 1);
        const uint8_t *q = p + (static_cast<size_t>(rows - 1) * t.tw + col) * 3;
        for (; col < t.tw; ++col, q += 3) row[col] = cpixel24(q);
        return;
    }
    for (int r = 0; r < rows; ++r) {
        uint32_t *row = t.row(r);
        for (col = 0; col < t.tw; ++col, p += 3) row[col] = cpixel24(p);
    }
}

bool decode_raw_tile(tile_data &d, const tile_target &t) {
    const uint64_t row_size = static_cast<uint64_t>(t.tw) * 3;
    const uint64_t whole = (d.produced - d.pos) / row_size;
    int r = whole < static_cast<uint64_t>(t.th) ? static_cast<int>(whole) : t.th;
    convert_rows(d.data + d.pos, d.data + d.produced, t, r);
    d.pos += row_size * r;
    // The data end inside this row: pixel by pixel up to the end.
    for (; r < t.th; ++r) {
        uint32_t *row = t.row(r);
        for (int col = 0; col < t.tw; ++col)
            if (!d.pixel(row + col)) return false;
    }
    return true;
}

// One row of packed indices whose bytes are all there, from pixel col on (col * bits a whole
// number of bytes); palette has 1 << bits entries, those at or above the palette size already 0.
void unpack_row(const uint8_t *p, uint32_t *row, int col, int tw, int bits,
                const uint32_t *palette) {
    p += col * bits / 8;
    switch (bits) {
        case 1:
            for (; col + 8 <= tw; col += 8, ++p)
                for (int k = 0; k < 8; ++k) row[col + k] = palette[(*p >> (7 - k)) & 1];
            break;
        case 2:
            for (; col + 4 <= tw; col += 4, ++p)
                for (int k = 0; k < 4; ++k) row[col + k] = palette[(*p >> (6 - 2 * k)) & 3];
            break;
        case 4:
            for (; col + 2 <= tw; col += 2, ++p) {
                row[col] = palette[*p >> 4];
                row[col + 1] = palette[*p & 15];
            }
            break;
        default:
            for (; col < tw; ++col, ++p) row[col] = palette[*p & 0x7F];
            break;
    }
    // The last, partly used byte of the row: its top bits, in order.
    for (int held = 8; col < tw; ++col) {
        held -= bits;
        row[col] = palette[(*p >> held) & ((1u << bits) - 1) & 0x7F];
    }
}

// The first `rows` rows of a packed tile, all of whose bytes are there.
void unpack_rows(const uint8_t *p, uint64_t row_size, const tile_target &t, int rows, int bits,
                 const uint32_t *palette) {
    const int done = rows > 0 ? zrle_unpack_rows_vector(p, row_size, t.origin, t.pitch, t.tw, rows,
                                                        bits, palette)
                              : 0;
    if (done == t.tw) return;
    for (int r = 0; r < rows; ++r, p += row_size)
        unpack_row(p, t.row(r), done, t.tw, bits, palette);
}

bool decode_packed_tile(tile_data &d, const tile_target &t, uint32_t *palette, int n) {
    const int bits = bits_for_palette(n);
    const unsigned mask = (1u << bits) - 1;
    // Indices at or above the palette size stand for 0: fill the table up to the largest index
    // that the index width can carry, so no test per pixel.
    const int entries = bits == 8 ? 128 : 1 << bits;
    for (int i = n; i < entries; ++i) palette[i] = 0;
    const uint64_t row_size = (static_cast<uint64_t>(t.tw) * bits + 7) / 8;
    // Every row whose bytes are all there in one go; the row the data end in, pixel by pixel.
    const uint64_t whole = (d.produced - d.pos) / row_size;
    const int rows = whole < static_cast<uint64_t>(t.th) ? static_cast<int>(whole) : t.th;
    unpack_rows(d.data + d.pos, row_size, t, rows, bits, palette);
    d.pos += row_size * rows;
    if (rows == t.th) return true;
    uint32_t *row = t.row(rows);
    int held = 0;  // every row starts on a fresh byte
    uint8_t byte = 0;
    for (int col = 0; col < t.tw; ++col) {
        if (held == 0) {
            if (!d.byte(&byte)) return false;
            held = 8;
        }
        held -= bits;
        row[col] = palette[(byte >> held) & mask & 0x7F];
    }
    // The data end inside this row, so it was the last one there.
    return false;
}

// Runs in raster order over the tile; a run longer than what is left ends at the tile's end.
bool decode_rle_tile(tile_data &d, const tile_target &t, const uint32_t *palette, int n) {
    const uint64_t total = static_cast<uint64_t>(t.tw) * t.th;
    uint64_t i = 0;
    while (i < total) {
        uint32_t value;
        uint64_t length = 1;
        if (n == 0) {
            if (!d.pixel(&value) || !d.run_length(&length)) return false;
        } else {
            uint8_t index;
            if (!d.byte(&index)) return false;
            value = palette_pixel(palette, n, index);
            if ((index & 0x80) && !d.run_length(&length)) return false;
        }
        uint64_t end = total - i < length ? total : i + length;
        while (i < end) {
            int r = static_cast<int>(i / t.tw), col = static_cast<int>(i % t.tw);
            int span = static_cast<int>(end - i < static_cast<uint64_t>(t.tw - col) ? end - i
                                                                                    : t.tw - col);
            fill_span(t.row(r) + col, span, value);
            i += span;
        }
    }
    return true;
}

bool decode_tile(tile_data &d, const tile_target &t) {
    uint8_t sub;
    if (!d.byte(&sub)) return false;
    const bool rle = sub & 0x80;
    const int n = sub & 0x7F;
    uint32_t palette[128];
    for (int i = 0; i < n; ++i)
        if (!d.pixel(&palette[i])) return false;
    if (rle) return decode_rle_tile(d, t, palette, n);
    if (n == 0) return decode_raw_tile(d, t);
    if (n == 1) {
        fill_block(t.origin, t.pitch, t.tw, t.th, palette[0]);
        return true;
    }
    return decode_packed_tile(d, t, palette, n);
}

// The first piece of a payload read into its own buffer.
constexpr size_t FIRST_PAYLOAD_PIECE = 65536;

// A payload of length bytes that the stream does not hold, read into a buffer that grows as the
// bytes arrive: a length announced but never sent costs no more memory than what came. Null when
// the bytes do not all arrive, or without memory.
malloc_buffer read_payload(vnc_in_stream *in, uint32_t length) {
    size_t room = length < FIRST_PAYLOAD_PIECE ? length : FIRST_PAYLOAD_PIECE;
    malloc_buffer buffer(static_cast<uint8_t *>(std::malloc(room)));
    for (size_t have = 0; buffer;) {
        const size_t n = room - have;
        if (in_read(in, buffer.get() + have, n) != 0) return nullptr;
        have += n;
        if (have == length) return buffer;
        room = length - have < room ? length : 2 * room;
        auto *grown = static_cast<uint8_t *>(std::realloc(buffer.get(), room));
        if (grown == nullptr) return nullptr;
        buffer.release();
        buffer.reset(grown);
    }
    return nullptr;
}

class zrle_decoder final : public rect_decoder {
   public:
    ~zrle_decoder() override { release(); }

    int decode(vnc_in_stream *in, const pixel_target &target, const rect_area &r,
               decode_context &ctx) override {
        scratch_room room(*this);
        held_rect inflated;
        int result = take(in, r, ctx, room, &inflated);
        if (result == 0) result = draw_held(inflated, target, r);
        if (scratch_.size() > MAX_KEPT_SCRATCH) drop_scratch();
        return result;
    }

    bool draws_apart() const override { return true; }

    // Reads the payload and inflates it into room; the tiles are drawn by draw_held.
    int take(vnc_in_stream *in, const rect_area &r, decode_context &, held_room &room,
             held_rect *out) override {
        uint32_t length;
        if (in_u32(in, &length) != 0) return -1;
        if (length - 1 > MAX_ZLIB_LENGTH - 1) return -1;
        // A payload already held by the stream is inflated from there; a longer one is read into
        // a buffer of its own.
        malloc_buffer compressed;
        const uint8_t *zdata = in_take_held(in, length);
        if (zdata == nullptr) {
            compressed = read_payload(in, length);
            if (!compressed) return -1;
            zdata = compressed.get();
        }
        const uint64_t most = most_tile_data(r);
        if (most > inflate_stream::MAX_OUTPUT || !ready()) return -1;
        const uint64_t out_size = std::min(most, most_inflated(length));
        uint8_t *inflated = room.reserve(out_size);
        if (inflated == nullptr) return -1;
        int64_t made;
        {
            const inflate_timer timer;
            made = stream_->inflate(zdata, length, inflated, out_size);
        }
        if (made < 0) return -1;
        *out = {inflated, static_cast<size_t>(made)};
        return 0;
    }

    int draw_held(const held_rect &inflated, const pixel_target &target,
                  const rect_area &r) const override {
        tile_data d{inflated.data, 0, inflated.size};
        for (int ty = 0; ty < r.h; ty += TILE) {
            const int th = r.h - ty < TILE ? r.h - ty : TILE;
            for (int tx = 0; tx < r.w; tx += TILE) {
                const tile_target t{target.at(r.x + tx, r.y + ty), target.pitch,
                                    r.w - tx < TILE ? r.w - tx : TILE, th};
                if (!decode_tile(d, t)) return -1;
            }
        }
        return 0;
    }

    // The stream of a new connection, of the implementation chosen now (the kept one when it is
    // of that kind).
    void reset() override {
        auto kind = static_cast<inflate_kind>(inflate_choice.load(std::memory_order_relaxed));
        if (!inflate_available(kind)) kind = inflate_kind::zlib;
        if (!stream_ || stream_->kind() != kind) stream_ = make_inflate_stream(kind);
        ready_ = stream_ && stream_->restart();
    }

    void release() override {
        stream_.reset();
        ready_ = false;
        drop_scratch();
    }

    bool holds_resources() const override {
        return (stream_ && stream_->holds_resources()) || static_cast<bool>(scratch_);
    }

   private:
    // decode's room: the kept scratch buffer.
    class scratch_room final : public held_room {
       public:
        explicit scratch_room(zrle_decoder &d) : d_(d) {}
        uint8_t *reserve(size_t size) override { return d_.scratch(size); }

       private:
        zrle_decoder &d_;
    };

    // The stream is set up by the first rectangle of a connection when reset did not.
    bool ready() {
        if (!ready_) reset();
        return ready_;
    }

    // A buffer of at least size bytes for the inflated data: the kept one, grown when too small.
    // Fresh memory for each rectangle would cost page faults on every pass.
    uint8_t *scratch(uint64_t size) {
        if (scratch_.capacity() < size && !scratch_.make(size)) return nullptr;
        return scratch_.data();
    }

    void drop_scratch() { scratch_.reset(); }

    std::unique_ptr<inflate_stream> stream_;
    bool ready_ = false;
    page_block scratch_;
};

}  // namespace

std::unique_ptr<rect_decoder> make_zrle_decoder() {
    return std::make_unique<zrle_decoder>();
}
