// Raw rectangles: rows from the stream straight into the target.
#include "decoders/decoders.h"

namespace {

// Rows per read: a stop asked for is noticed between batches, which is where the reads wait.
constexpr int ROWS_PER_BATCH = 256;

class raw_decoder final : public rect_decoder {
   public:
    int decode(vnc_in_stream *in, const pixel_target &target, const rect_area &r,
               decode_context &ctx) override {
        for (int row = 0; row < r.h; row += ROWS_PER_BATCH) {
            if (ctx.keep_going != nullptr && ctx.keep_going->load() == 0) return -1;
            const int rows = r.h - row < ROWS_PER_BATCH ? r.h - row : ROWS_PER_BATCH;
            if (target.image(in, r.x, r.y + row, r.w, rows) != 0) return -1;
        }
        return 0;
    }
};

}  // namespace

std::unique_ptr<rect_decoder> make_raw_decoder() {
    return std::make_unique<raw_decoder>();
}
