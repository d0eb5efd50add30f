/*
 * Checks the cursor shape parser against itself and against a second, plain computation. One pass
 * reads the shapes from memory and another in small pieces, each recording an outcome per shape;
 * run_cursor then walks both lists in step, rereads each shape's head from the raw input and works
 * out what the parser should have answered. The end offset of one outcome locates the head of the
 * next shape.
 */
#include "cursor_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "decoders/cursor.h"
#include "piece_source.h"
#include "rfb/protocol.h"

namespace vfuzz {

namespace {

constexpr size_t HEAD = 1;
// Kind 1, hotspot 2, width 2 and height 2 bytes.
constexpr size_t SHAPE_HEAD = 7;
constexpr int MAX_SHAPES = 16;

// What one shape came to. Both passes must match in every field, so a difference in how bytes
// arrive shows up here.
struct outcome {
    int result = 0;
    std::string text;
    uint64_t end = 0;  // stream offset after the shape
    int w = 0, h = 0, hot_x = 0, hot_y = 0;
    std::vector<uint32_t> pixels;
    bool operator==(const outcome &o) const {
        return result == o.result && text == o.text && end == o.end && w == o.w && h == o.h &&
               hot_x == o.hot_x && hot_y == o.hot_y && pixels == o.pixels;
    }
};

std::string fault(const char *format, long a = 0, long b = 0) {
    char text[200];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// One pass over the shapes: memory (piece 0) or pieces of that many bytes.
std::vector<outcome> pass(const uint8_t *data, size_t n, size_t piece) {
    std::vector<outcome> out;
    auto in = std::make_unique<vnc_in_stream>();
    vt::PieceSource source(data, n, piece);
    if (piece == 0)
        in_attach_memory(in.get(), data, n);
    else
        in_attach(in.get(), &source);
    for (int i = 0; i < MAX_SHAPES; ++i) {
        uint8_t head[SHAPE_HEAD];
        // A cut-off head ends the pass without an outcome, so each recorded outcome has its 7 head
        // bytes inside the input.
        if (in_read(in.get(), head, sizeof head) != 0) break;
        const int32_t encoding = (head[0] & 1) ? rfb::ENCODING_X_CURSOR : rfb::ENCODING_CURSOR;
        // For cursor pseudo-rectangles the position fields carry the hotspot.
        const rect_area r{head[1], head[2], rfb::be16(head + 3), rfb::be16(head + 5)};
        cursor_shape shape;
        char text[128];
        outcome o;
        o.result = decode_cursor(in.get(), encoding, r, shape, text, sizeof text);
        o.text = text;
        o.end = in_offset(in.get());
        o.w = shape.width, o.h = shape.height, o.hot_x = shape.hot_x, o.hot_y = shape.hot_y;
        if (shape.pixels != nullptr)
            o.pixels.assign(shape.pixels,
                            shape.pixels + static_cast<size_t>(shape.width) * shape.height);
        // The pixels belong to the caller and were copied above; after a failure or an empty shape
        // this may be null, which free accepts.
        std::free(shape.pixels);
        out.push_back(o);
        // The failed shape is still recorded, but the stream no longer stands at a known shape
        // boundary, so nothing after it can be read.
        if (o.result != 0) break;
    }
    return out;
}

// The leftmost pixel is the highest bit, and each row starts on a new byte: x = 10 is byte 1 of
// its row, mask 0x20.
bool bit(const uint8_t *bits, size_t row_bytes, int x, int y) {
    return (bits[static_cast<size_t>(y) * row_bytes + x / 8] & (0x80 >> (x % 8))) != 0;
}

// The shape's pixels worked out from its payload at p, bit by bit.
std::vector<uint32_t> expected_pixels(bool x_cursor, const uint8_t *p, int w, int h) {
    const size_t row_bytes = (static_cast<size_t>(w) + 7) / 8;
    std::vector<uint32_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t rgb;
            const uint8_t *mask;
            if (x_cursor) {
                // The payload opens with two RGB colours, the first for set bits and the second
                // for clear ones; the bitmap follows, then a mask of the same size.
                const uint8_t *c = bit(p + 6, row_bytes, x, y) ? p : p + 3;
                rgb = uint32_t{c[0]} << 16 | uint32_t{c[1]} << 8 | c[2];
                mask = p + 6 + row_bytes * h;
            } else {
                const uint8_t *q = p + (static_cast<size_t>(y) * w + x) * 4;
                // Pixels arrive as blue, green, red and an unused byte.
                rgb = uint32_t{q[2]} << 16 | uint32_t{q[1]} << 8 | q[0];
                mask = p + static_cast<size_t>(w) * h * 4;
            }
            // A masked-out pixel is wholly 0, its colour dropped along with its alpha.
            px.push_back(bit(mask, row_bytes, x, y) ? 0xFF000000u | rgb : 0);
        }
    return px;
}

}  // namespace

std::string run_cursor(const uint8_t *data, size_t n) {
    if (n < HEAD) return "";
    // Never 0, which pass takes to mean memory: byte 130 gives 1 + 2 = 3.
    const size_t piece = 1 + data[0] % 64;
    const std::vector<outcome> whole = pass(data + HEAD, n - HEAD, 0);
    const std::vector<outcome> pieces = pass(data + HEAD, n - HEAD, piece);
    // Has to come before the loop, which indexes both lists with the same i.
    if (whole.size() != pieces.size())
        return fault("%ld shapes from memory, %ld in pieces", static_cast<long>(whole.size()),
                     static_cast<long>(pieces.size()));
    uint64_t start = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
        const outcome &o = whole[i];
        if (!(o == pieces[i])) return fault("shape %ld differs between the passes", long(i));
        const uint8_t *h = data + HEAD + start;
        const bool x_cursor = h[0] & 1;
        const int hx = h[1], hy = h[2], w = rfb::be16(h + 3), ht = rfb::be16(h + 5);
        const uint64_t payload_at = start + SHAPE_HEAD;
        const size_t row_bytes = (static_cast<size_t>(w) + 7) / 8;
        // A 9x2 shape has 2-byte rows, so X Cursor takes 6 + 2 * 2 * 2 = 14 bytes and Cursor 9 * 2
        // * 4 + 2 * 2 = 76. With a side of 0 there is no payload at all, not even the two colours.
        const size_t payload = w == 0 || ht == 0 ? 0
                               : x_cursor        ? 6 + 2 * row_bytes * ht
                                                 : static_cast<size_t>(w) * ht * 4 + row_bytes * ht;
        // A shape with a zero side is empty rather than refused, whatever its other side or
        // hotspot.
        const bool refused =
            w > 0 && ht > 0 && (w > MAX_CURSOR_SIDE || ht > MAX_CURSOR_SIDE || hx >= w || hy >= ht);
        if (o.result == 0) {
            if (refused) return fault("a %ldx%ld shape was taken", w, ht);
            if (o.end != payload_at + payload)
                return fault("shape %ld read a wrong length", long(i));
            // Also keeps expected_pixels below from reading beyond the input.
            if (payload_at + payload > n - HEAD)
                return fault("shape %ld read past the input", long(i));
            const bool empty = payload == 0;
            // An empty shape reports 0 for its size and hotspot, even if its head gave other
            // values.
            if (o.w != (empty ? 0 : w) || o.h != (empty ? 0 : ht) || o.hot_x != (empty ? 0 : hx) ||
                o.hot_y != (empty ? 0 : hy))
                return fault("shape %ld has the wrong size or hotspot", long(i));
            if (o.pixels != (empty ? std::vector<uint32_t>{}
                                   : expected_pixels(x_cursor, data + HEAD + payload_at, w, ht)))
                return fault("shape %ld has the wrong pixels", long(i));
        } else {
            if (o.w != 0 || !o.pixels.empty())
                return fault("failed shape %ld left pixels", long(i));
            // The text tells the two failures apart: a refusal explains itself, a read that ran
            // out leaves it empty.
            if (refused != !o.text.empty())
                return fault("shape %ld: refusal text mismatch", long(i));
            if (refused && o.end != payload_at)
                return fault("refused shape %ld read its payload", long(i));
            // A shape within the limits may fail only because its payload is cut short.
            if (!refused && payload_at + payload <= n - HEAD)
                return fault("shape %ld failed with its payload there", long(i));
        }
        // Only a successful shape has a successor, and its end was checked above, so this is the
        // next shape's head.
        start = o.end;
    }
    return "";
}

}  // namespace vfuzz
