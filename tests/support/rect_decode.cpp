/*
 * Runs one of the library's decoders over payload bytes and reports what it drew, how far it read
 * and whether it strayed. The constructor picks the decoder and paints the starting picture inside
 * the guards; each decode attaches a new input stream, draws into that same buffer, then copies
 * out the pixels and checks the guards. Pixels and decoder state carry over between calls, and a
 * reset clears only the latter.
 */
#include "rect_decode.h"

#include <stdexcept>

#include "piece_source.h"

namespace vt {

namespace {

constexpr size_t GUARD_COLUMNS = 8;  // on each side of every row: a 32-byte store past either end
constexpr size_t GUARD_ROWS = 2;     // above and below the target
constexpr uint32_t GUARD = 0xA5C3E10Fu;

}  // namespace

// pitch_ must be set before buffer_, which is sized from it: a 64 x 48 target gets a pitch of 80
// and 52 rows, with pixel (0, 0) at index 2 * 80 + 8 = 168.
RectDecoder::RectDecoder(int32_t encoding, const Picture &target, Feed feed)
    : decoder_(decoders_.find(encoding)),
      feed_(feed),
      w_(target.w),
      h_(target.h),
      pitch_(static_cast<size_t>(target.w) + 2 * GUARD_COLUMNS),
      buffer_(pitch_ * (static_cast<size_t>(target.h) + 2 * GUARD_ROWS), GUARD) {
    if (decoder_ == nullptr) throw std::invalid_argument("no decoder for this encoding");
    decoders_.reset();
    for (int y = 0; y < h_; ++y)
        for (int x = 0; x < w_; ++x)
            buffer_[(GUARD_ROWS + static_cast<size_t>(y)) * pitch_ + GUARD_COLUMNS +
                    static_cast<size_t>(x)] = target.at(x, y);
}

Decoded RectDecoder::decode(const rect_area &r, const Bytes &payload) {
    if (r.x + r.w > w_ || r.y + r.h > h_) throw std::invalid_argument("rectangle outside target");
    auto in = std::make_unique<vnc_in_stream>();
    // Lives outside the branch because the attached stream still reads through it during decode.
    PieceSource pieces(payload.data(), payload.size(), feed_.piece);
    if (feed_.piece == 0)
        in_attach_memory(in.get(), payload.data(), payload.size());
    else
        in_attach(in.get(), &pieces);
    const pixel_target t{buffer_.data() + GUARD_ROWS * pitch_ + GUARD_COLUMNS, pitch_, w_, h_};
    decode_context ctx;
    Decoded out;
    out.result = decoder_->decode(in.get(), t, r, ctx);
    out.error = ctx.error != nullptr ? ctx.error : "";
    out.consumed = in_offset(in.get());
    out.pixels = target();
    out.damage = damage();
    return out;
}

Picture RectDecoder::target() const {
    Picture p(w_, h_);
    for (int y = 0; y < h_; ++y)
        for (int x = 0; x < w_; ++x)
            p.set(x, y,
                  buffer_[(GUARD_ROWS + static_cast<size_t>(y)) * pitch_ + GUARD_COLUMNS +
                          static_cast<size_t>(x)]);
    return p;
}

// Reports the first changed guard in row order; guards are not repainted, so it shows again after
// later decodes.
std::string RectDecoder::damage() const {
    const size_t w = static_cast<size_t>(w_), h = static_cast<size_t>(h_);
    for (size_t row = 0; row < h + 2 * GUARD_ROWS; ++row)
        for (size_t col = 0; col < pitch_; ++col) {
            const bool inside = row >= GUARD_ROWS && row < GUARD_ROWS + h && col >= GUARD_COLUMNS &&
                                col < GUARD_COLUMNS + w;
            // Signed before subtracting, so buffer column 7 reads as -1 instead of wrapping.
            if (!inside && buffer_[row * pitch_ + col] != GUARD)
                return "write outside the target at column " +
                       std::to_string(static_cast<long>(col) - static_cast<long>(GUARD_COLUMNS)) +
                       ", row " +
                       std::to_string(static_cast<long>(row) - static_cast<long>(GUARD_ROWS));
        }
    return "";
}

Decoded decode_rect(int32_t encoding, const Bytes &payload, const Picture &target,
                    const rect_area &r, Feed feed) {
    RectDecoder d(encoding, target, feed);
    return d.decode(r, payload);
}

}  // namespace vt
