// A test-side Tight encoder: a server's four deflate streams with their resets, the fill, the
// copy, palette and gradient filters, the 12-byte rule and JPEG (TurboJPEG's compressor), so that
// tests, fuzz seeds and the benchmark's smoke recording can make every sub-mode from a picture.
// Pixels are the client's 0xXXRRGGBB; a Tight pixel travels as red, green, blue and the client
// stores it as cpixel_value(v).
#ifndef VNCDRIVE_TEST_TIGHT_ENCODER_H
#define VNCDRIVE_TEST_TIGHT_ENCODER_H

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "encoders.h"

namespace vt {

constexpr int32_t ENC_TIGHT = 7;

enum class TightFilter { copy, palette, gradient };

// 1 to 3 bytes: 7 bits, 7 bits, then 8 (values up to 4194303).
Bytes tight_length(uint32_t n);
// A Tight pixel: red, green, blue.
void put_tpixel(Bytes &b, uint32_t v);
// The distinct colours of a picture in order of first appearance, or empty when more than max.
std::vector<uint32_t> picture_colours(const Picture &pic, size_t max = 256);
// The filtered rows before compression. For the palette filter, palette lists the colours (2
// colours: 1 bit a pixel, rows padded to a byte; else a byte a pixel); every pixel must be in it.
Bytes tight_filtered(const Picture &pic, TightFilter filter,
                     const std::vector<uint32_t> &palette = {});

// Whether this build can make JPEG rectangles (TurboJPEG at build time).
bool tight_jpeg_encoder_available();

class TightEncoder {
   public:
    TightEncoder();
    ~TightEncoder();
    TightEncoder(const TightEncoder &) = delete;
    TightEncoder &operator=(const TightEncoder &) = delete;

    // The next rectangle's control byte asks to reset these streams (bits 0 to 3), and the
    // encoder starts them afresh itself.
    void reset_streams(uint8_t bits);

    Bytes fill(uint32_t colour);
    // Basic compression on stream id: the filter byte is sent unless the filter is copy and
    // explicit_filter is false. Filtered data under 12 bytes go as they are.
    Bytes basic(const Picture &pic, TightFilter filter, int id, bool explicit_filter = true);
    // JPEG of the picture at quality 1..100 (empty when the build cannot).
    Bytes jpeg(const Picture &pic, int quality);
    // What a server would pick: a fill for one colour, the palette up to 256 colours (stream 1
    // for two colours, 2 for more), else the gradient filter (stream 3) or the copy (stream 0).
    Bytes encode(const Picture &pic, bool gradient = false);

    // The compressed form of data on stream id, ended with a sync flush.
    Bytes compress(int id, const Bytes &data);

   private:
    uint8_t control(uint8_t high);

    z_stream z_[4];
    uint8_t pending_resets_ = 0;
};

}  // namespace vt

#endif
