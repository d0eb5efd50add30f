// The vector kernels of the ZRLE decoder: rows of raw and packed-palette tiles with byte shuffles
// (SSSE3, present on every x86-64 CPU of the last fifteen years; AVX2 where the CPU has it; both
// checked once at run time). The scalar code in zrle.cpp is the reference they must match.
#ifndef VNCDRIVE_DECODERS_ZRLE_KERNELS_H
#define VNCDRIVE_DECODERS_ZRLE_KERNELS_H

#include <cstddef>
#include <cstdint>

#define VNC_KERNEL_API __attribute__((visibility("hidden")))

// A 3-byte compact pixel: blue, green, red.
inline uint32_t cpixel24(const uint8_t *p) {
    return 0xFF000000u | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
           p[0];
}

// The first rows rows (rows > 0) of a raw tile of tw 3-byte compact pixels at p, whose data end
// at end, into row, row + pitch, ...: every row but the last whole, and the count of pixels done
// in the last one (the caller finishes it). -1 when the CPU has no vector kernel for it.
VNC_KERNEL_API int zrle_convert_rows_vector(const uint8_t *p, const uint8_t *end, uint32_t *row,
                                            size_t pitch, int tw, int rows);

// The first rows rows of a packed tile of bits-bit indices (1, 2 or 4; tw >= 16), row_size bytes
// a row, looked up in palette (16 entries, those past the palette's size 0): the count of pixels
// done in every row (the caller finishes them), 0 when the CPU has no vector kernel for it.
VNC_KERNEL_API int zrle_unpack_rows_vector(const uint8_t *p, size_t row_size, uint32_t *row,
                                           size_t pitch, int tw, int rows, int bits,
                                           const uint32_t *palette);

#endif
