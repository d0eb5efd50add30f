// The pointer's shape from the Cursor and X Cursor pseudo-encodings: the server sends it apart
// from the framebuffer, which then holds the screen without the pointer.
#ifndef VNCDRIVE_DECODERS_CURSOR_H
#define VNCDRIVE_DECODERS_CURSOR_H

#include <cstddef>
#include <cstdint>

#include "decoders/decoder.h"

// The largest side a shape may have; pointers are 16 to 64 pixels, a few hundred at most on
// screens with large scaling.
constexpr int MAX_CURSOR_SIDE = 256;

// A shape as 32-bit pixels 0xAARRGGBB, row after row: alpha 0xFF where the server's mask is set,
// and the whole pixel 0 where it is not. An empty shape (no pixels) hides the pointer.
struct cursor_shape {
    uint32_t *pixels = nullptr;  // width * height, released with std::free
    int width = 0;
    int height = 0;
    int hot_x = 0;
    int hot_y = 0;
};

// Reads the payload of a Cursor (-239) or X Cursor (-240) pseudo-rectangle r, whose position is
// the hotspot, into a new shape in out (an empty one for a zero width or height). 0 when read;
// -1 on failure with out left empty: a shape the client refuses (larger than MAX_CURSOR_SIDE, a
// hotspot outside it, no memory) is named in text and none of its payload is read; after a failed
// read text is left empty.
VNC_DECODER_API int decode_cursor(vnc_in_stream *in, int32_t encoding, const rect_area &r,
                                  cursor_shape &out, char *text, size_t size);

#endif
