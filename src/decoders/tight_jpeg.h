// The JPEG part of Tight: one TurboJPEG decompressor per connection, decoding straight into the
// pixel target. Without libturbojpeg at build time (VNCDRIVE_TIGHT_JPEG off) every JPEG rectangle
// fails with a text that says so.
#ifndef VNCDRIVE_DECODERS_TIGHT_JPEG_H
#define VNCDRIVE_DECODERS_TIGHT_JPEG_H

#include <cstddef>
#include <cstdint>

#include "decoders/decoder.h"

class tight_jpeg {
   public:
    tight_jpeg() = default;
    tight_jpeg(const tight_jpeg &) = delete;
    tight_jpeg &operator=(const tight_jpeg &) = delete;
    ~tight_jpeg() { release(); }

    // Decodes the JPEG image of n bytes at data into the w x h block at (x, y) of target. Null
    // when drawn, else the failure's text; nothing is written outside the block.
    VNC_DECODER_API const char *decode(const uint8_t *data, size_t n, const pixel_target &target,
                                       int x, int y, int w, int h);
    VNC_DECODER_API void release();
    bool holds_resources() const { return handle_ != nullptr; }
    // Whether this build decodes JPEG at all.
    VNC_DECODER_API static bool available();

   private:
    void *handle_ = nullptr;
};

#endif
