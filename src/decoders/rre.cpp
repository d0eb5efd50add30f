// RRE rectangles: a background and solid subrectangles.
#include "decoders/decoders.h"
#include "decoders/field_walk.h"
#include "rfb/protocol.h"

namespace {

// Four bytes of pixel value, then x, y, width and height as big-endian 16-bit numbers.
constexpr size_t SUBRECT_SIZE = 12;

class rre_decoder final : public rect_decoder {
   public:
    int decode(vnc_in_stream *in, const pixel_target &target, const rect_area &r,
               decode_context &ctx) override {
        uint8_t head[8];
        if (in_read(in, head, 8) != 0) return -1;
        const uint32_t count = rfb::be32(head);
        // At most one subrectangle per pixel. The product is taken in 64 bits so that it cannot
        // wrap, and an empty rectangle with a nonzero count fails here.
        if (count > static_cast<uint64_t>(r.w) * r.h) {
            ctx.error = "RRE subrect count too large";
            return -1;
        }
        if (r.w == 0 || r.h == 0) return 0;  // no area: the count is 0, nothing follows
        const pixel_target t = target;
        t.fill(r.x, r.y, r.w, r.h, pixel_value(head + 4));
        return for_each_field(in, count, SUBRECT_SIZE, [&](const uint8_t *sub) {
            // Clipped against the target, not the enclosing rectangle.
            const int px = r.x + rfb::be16(sub + 4), py = r.y + rfb::be16(sub + 6);
            int pw = rfb::be16(sub + 8), ph = rfb::be16(sub + 10);
            // A subrectangle that starts past the edge ends up with a negative size, which the
            // test below drops: at width 100, px 98 with pw 5 leaves 2, px 104 leaves -4.
            if (px + pw > t.width) pw = t.width - px;
            if (py + ph > t.height) ph = t.height - py;
            if (pw > 0 && ph > 0) t.fill(px, py, pw, ph, pixel_value(sub));
        });
    }
};

}  // namespace

std::unique_ptr<rect_decoder> make_rre_decoder() {
    return std::make_unique<rre_decoder>();
}
