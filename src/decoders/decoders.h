// The rectangle decoders, one file each, and the table from encoding number to decoder that a
// connection keeps (each decoder owns whatever state it carries from rectangle to rectangle).
#ifndef VNCDRIVE_DECODERS_DECODERS_H
#define VNCDRIVE_DECODERS_DECODERS_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "decoders/decoder.h"

VNC_DECODER_API std::unique_ptr<rect_decoder> make_raw_decoder();
VNC_DECODER_API std::unique_ptr<rect_decoder> make_copyrect_decoder();
VNC_DECODER_API std::unique_ptr<rect_decoder> make_rre_decoder();
VNC_DECODER_API std::unique_ptr<rect_decoder> make_hextile_decoder();
VNC_DECODER_API std::unique_ptr<rect_decoder> make_zrle_decoder();
VNC_DECODER_API std::unique_ptr<rect_decoder> make_tight_decoder();

// While set, the time ZRLE rectangles spend inside their inflate calls is added up in
// zrle_inflate_ns, over every connection of the process (two clock readings a rectangle). The
// benchmark sets it, to tell the inflate apart from the rest of the client's work.
extern std::atomic<bool> zrle_inflate_timing VNC_DECODER_API;
extern std::atomic<uint64_t> zrle_inflate_ns VNC_DECODER_API;

class decoder_set {
   public:
    VNC_DECODER_API decoder_set();
    // The decoder of an encoding, or null when the client does not decode it.
    VNC_DECODER_API rect_decoder *find(int32_t encoding) const;
    // A new connection begins / the connection is over (see rect_decoder).
    VNC_DECODER_API void reset();
    VNC_DECODER_API void release();
    VNC_DECODER_API bool holds_resources() const;

   private:
    struct entry {
        int32_t encoding;
        std::unique_ptr<rect_decoder> decoder;
    };
    entry table_[6];
};

// A new framebuffer size from the server (ServerInit or a DesktopSize pseudo-rectangle): true when
// w x h stays within max_pixels, else false with the failure's text in text.
VNC_DECODER_API bool desktop_size_allowed(uint16_t w, uint16_t h, int64_t max_pixels, char *text,
                                          size_t size);

#endif
