// Rectangles decoded by the library's own decoders straight from bytes in memory: no socket, no
// client, no threads. The target is a picture laid into a larger buffer, its rows further apart
// than its width and guard pixels all around it, so that a write outside the target shows in
// every build, not only under AddressSanitizer.
#ifndef VNCDRIVE_TEST_RECT_DECODE_H
#define VNCDRIVE_TEST_RECT_DECODE_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoders/decoders.h"
#include "encoders.h"

namespace vt {

// How a payload reaches the decoder.
struct Feed {
    const char *name;
    size_t piece;  // 0: all of it held in memory; else at most this many bytes per receive
};
inline constexpr Feed MEMORY{"memory", 0};
// Seven bytes a receive: fields of 2, 4, 6 and 12 bytes and rows of pixels straddle refills.
inline constexpr Feed PIECES{"pieces_of_7", 7};
inline constexpr std::array<Feed, 2> ALL_FEEDS = {MEMORY, PIECES};

struct Decoded {
    int result = -1;        // the decoder's: 0 drawn, -1 failed
    std::string error;      // the decoder's own failure text, "" when it named none
    Picture pixels;         // the target afterwards
    uint64_t consumed = 0;  // payload bytes the decoder read
    std::string damage;     // where it wrote outside the target, "" when nowhere
};

// One encoding's decoder (from the library's table) and a target, both kept from rectangle to
// rectangle as a connection keeps them.
class RectDecoder {
   public:
    RectDecoder(int32_t encoding, const Picture &target, Feed feed = MEMORY);
    // Decodes one rectangle (which must lie inside the target) from exactly these bytes.
    Decoded decode(const rect_area &r, const Bytes &payload);
    Picture target() const;
    // A new connection begins (state kept from rectangle to rectangle starts afresh).
    void reset() { decoders_.reset(); }

   private:
    std::string damage() const;

    decoder_set decoders_;
    rect_decoder *decoder_;
    Feed feed_;
    int w_, h_;
    size_t pitch_;
    std::vector<uint32_t> buffer_;
};

// One rectangle on a fresh decoder.
Decoded decode_rect(int32_t encoding, const Bytes &payload, const Picture &target,
                    const rect_area &r, Feed feed = MEMORY);

}  // namespace vt

#endif
