// One run of the cursor fuzz target on one input, shared by its libFuzzer entry point and by the
// regression test. The input is a stream of Cursor and X Cursor pseudo-rectangles, read by the
// library's shape parser from memory and again in pieces; each run returns "" when every check
// held, else a description of the fault.
#ifndef VNCDRIVE_FUZZ_CURSOR_RUN_H
#define VNCDRIVE_FUZZ_CURSOR_RUN_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vfuzz {

// Input layout:
//   byte 0      the second pass's piece size: 1 + byte % 64 bytes a receive
//   then shapes: a kind byte (bit 0: X Cursor, else Cursor), the hotspot x, y (one byte each), the
//   width and height (u16 BE each, so that sizes past the limit are reached), then the payload as
//   a server sends it, which the parser reads as far as it needs; the next shape starts where it
//   stopped. A refused or failed shape ends the input (the framing ends the connection), and so
//   does the 17th.
// Checks: both passes agree on each shape's result, text, end offset and pixels; a shape taken
// read exactly its payload's length, has sides of at most 256 with the hotspot inside, and equals
// the pixels worked out here from the payload's bytes; a refused shape read nothing and has its
// text; a failed read has none.
std::string run_cursor(const uint8_t *data, size_t n);

}  // namespace vfuzz

#endif
