// The contract of a rectangle decoder: it reads one rectangle's payload from a stream and draws it
// into a pixel target. The stream may be a socket or bytes in memory; the target may be the
// client's framebuffer or any array of 32-bit pixels. Nothing here knows of locks, the client's
// handle or how a connection ends: the framing that calls a decoder does.
#ifndef VNCDRIVE_DECODERS_DECODER_H
#define VNCDRIVE_DECODERS_DECODER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "decoders/pixel_fill.h"
#include "net/in_stream.h"

#define VNC_DECODER_API __attribute__((visibility("hidden")))

// An array of 32-bit pixels as the decoders walk it, rows pitch pixels apart. Held by value, so
// that pixel stores, which may alias any 32-bit field elsewhere, force no reloads of it.
struct pixel_target {
    uint32_t *pixels = nullptr;
    size_t pitch = 0;
    int width = 0;
    int height = 0;

    uint32_t *at(int x, int y) const { return pixels + static_cast<size_t>(y) * pitch + x; }
    // A solid w x h block at (x, y).
    void fill(int x, int y, int w, int h, uint32_t colour) const {
        fill_block(at(x, y), pitch, static_cast<size_t>(w), static_cast<size_t>(h), colour);
    }
    // The w x h block at (sx, sy) to (x, y); the blocks may overlap.
    VNC_DECODER_API void copy(int sx, int sy, int x, int y, int w, int h) const;
    // h rows of w pixels from the stream straight into the block at (x, y). 0 or -1 as in_read.
    int image(vnc_in_stream *in, int x, int y, int w, int h) const {
        return in_read_rows(in, reinterpret_cast<uint8_t *>(at(x, y)), static_cast<size_t>(w) * 4,
                            pitch * 4, static_cast<uint32_t>(h));
    }
};

struct rect_area {
    uint16_t x;
    uint16_t y;
    uint16_t w;
    uint16_t h;
};

// What a decode call may be told and may tell back.
struct decode_context {
    // While set to 0 the decoder gives up at its next wait (null: never asked to).
    const std::atomic<int32_t> *keep_going = nullptr;
    // A failing decoder may name the failure here; without a text the framing names it.
    const char *error = nullptr;
};

// Memory that a decoder which draws apart from reading (see rect_decoder::take) puts what it read
// into. Given by the framing, which frees it once the rectangle is drawn.
class held_room {
   public:
    virtual ~held_room() = default;
    // size bytes to write into, until the piece is drawn; null when there is no memory or the
    // connection is ending. Asked at most once per take.
    virtual uint8_t *reserve(size_t size) = 0;
};

// What take read and draw_held draws: bytes in the held room, of which size are used.
struct held_rect {
    const uint8_t *data = nullptr;
    size_t size = 0;
};

class rect_decoder {
   public:
    virtual ~rect_decoder() = default;
    // Reads exactly the rectangle's payload and draws it; the rectangle lies inside the target
    // (the framing checks it first). 0 when drawn, -1 on failure: what was drawn before the
    // failure stays drawn.
    virtual int decode(vnc_in_stream *in, const pixel_target &target, const rect_area &r,
                       decode_context &ctx) = 0;
    // A decoder that can draw on another thread than the one reading splits decode in two: take
    // reads exactly the payload and turns it into bytes in room (drawing nothing), draw_held later
    // draws them. draw_held uses no state of the decoder, so it may run on another thread while
    // the next take runs. Both give 0 or -1, as decode.
    virtual bool draws_apart() const { return false; }
    virtual int take(vnc_in_stream *, const rect_area &, decode_context &, held_room &,
                     held_rect *) {
        return -1;
    }
    virtual int draw_held(const held_rect &, const pixel_target &, const rect_area &) const {
        return -1;
    }
    // A new connection begins: state kept from rectangle to rectangle starts afresh.
    virtual void reset() {}
    // The connection is over: state and memory go.
    virtual void release() {}
    // Whether the decoder holds state or memory that release would give back.
    virtual bool holds_resources() const { return false; }
};

#endif
