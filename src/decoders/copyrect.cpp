// CopyRect rectangles: a block of the target moved within it.
#include <cstring>

#include "decoders/decoders.h"
#include "rfb/protocol.h"

void pixel_target::copy(int sx, int sy, int x, int y, int w, int h) const {
    const size_t bytes = static_cast<size_t>(w) * 4;
    // Rows in the order that never overwrites a source row before it is copied.
    if (y < sy) {
        for (int r = 0; r < h; ++r) std::memmove(at(x, y + r), at(sx, sy + r), bytes);
    } else {
        for (int r = h - 1; r >= 0; --r) std::memmove(at(x, y + r), at(sx, sy + r), bytes);
    }
}

namespace {

class copyrect_decoder final : public rect_decoder {
   public:
    int decode(vnc_in_stream *in, const pixel_target &target, const rect_area &r,
               decode_context &) override {
        uint8_t src[4];
        if (in_read(in, src, 4) != 0) return -1;
        const int sx = rfb::be16(src), sy = rfb::be16(src + 2);
        if (sx + r.w > target.width || sy + r.h > target.height) return -1;
        if (r.h > 0) target.copy(sx, sy, r.x, r.y, r.w, r.h);
        return 0;
    }
};

}  // namespace

std::unique_ptr<rect_decoder> make_copyrect_decoder() {
    return std::make_unique<copyrect_decoder>();
}
