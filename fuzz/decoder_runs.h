// One run of each decoder fuzz target on one input, shared by the libFuzzer entry points and by the
// regression test that replays stored inputs. No socket, no client, no thread: the input is the
// stream the library's decoder reads, decoded into a small target with guard pixels around it.
//
// Each input is decoded twice: from memory at the widest vector level the CPU has and with the
// build's inflate (ISA-L's where built), and from a source that hands the bytes out a few at a
// time with the scalar code and zlib's inflate. Both passes must agree on every rectangle's
// result, on where each one left the stream, and on every pixel. The one exception is a ZRLE
// payload with a code set that zlib refuses and ISA-L takes (see inflate_stream.h): the second
// pass is then made again with ISA-L, and that one must agree in everything.
//
// Each run returns "" when every check held, else a description of the fault. Memory errors are
// left to the sanitizers the code is built with.
#ifndef VNCDRIVE_FUZZ_DECODER_RUNS_H
#define VNCDRIVE_FUZZ_DECODER_RUNS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vfuzz {

// Input layout of the decoder targets:
//   byte 0, 1   the target's width and height: 1 + byte % 128 pixels each, the height then cut
//               to keep the area within 2048 pixels
//   byte 2      the second pass's piece size: 1 + byte % 64 bytes a receive, but at least a
//               64th of the stream (each receive costs the stream a walk over the rows it fills)
//   then rectangles: x, y, w, h (one byte each), then the rectangle's payload, which the decoder
//   reads from the stream as far as it needs; the next rectangle starts where it stopped. A
//   rectangle outside the target ends the input (the framing refuses it before any decoder), and
//   so does a failed one (the framing ends the connection), the 65th, and one that takes the
//   rectangles' area past 4096 pixels.
// zrle_rects: each rectangle's x, y, w, h is followed by a tile-data length (u16 BE) and that many
//   bytes of ZRLE tile data, which the driver deflates on one zlib stream (as a server does) into
//   the payload, so the mutations land in the tile decoder rather than in zlib's checksum.
// tight_rects: each rectangle's x, y, w, h is followed by the control byte, a length (u8) and
//   that many bytes sent as they are (filter id, palette; a fill's pixel), then a length (u16 BE)
//   and that many bytes of data. For basic compression the driver deflates data of 12 bytes or
//   more on the stream the control byte names (resetting its own streams as the control byte
//   says, as a server does) and sends them with their compact length; shorter data, and the data
//   of every other kind, go as they are.
std::string run_raw(const uint8_t *data, size_t n);
std::string run_copyrect(const uint8_t *data, size_t n);
std::string run_rre(const uint8_t *data, size_t n);
std::string run_hextile(const uint8_t *data, size_t n);
std::string run_zrle(const uint8_t *data, size_t n);
std::string run_zrle_rects(const uint8_t *data, size_t n);
std::string run_tight(const uint8_t *data, size_t n);
std::string run_tight_rects(const uint8_t *data, size_t n);

}  // namespace vfuzz

#endif
