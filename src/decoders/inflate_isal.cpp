// The ISA-L implementation of the inflate stream, built when ISA-L was found. ISA-L inflates the
// deflate blocks; the 2-byte zlib header is checked here, with zlib's own rules, so that both
// implementations take and refuse the same headers. ISA-L is run on raw deflate because its zlib
// mode sums the Adler-32 of every byte it makes (5 to 7 % of its time on the benchmark's ZRLE
// recording), and that sum could only ever be compared with the stream's trailer, which a stream
// that never ends does not have.
//
// Inside ISA-L each call copies some 60 KiB (its 32 KiB window kept in the state, copied and
// shifted), whatever the call makes: 229 MB of copies for the 33 MB the benchmark's ZRLE
// recording inflates to, one call a rectangle. Placing each rectangle's output right after the
// previous one, changing the room offered, or restarting each piece on a dictionary of the last
// 32 KiB made no fewer copies (the dictionary made more), so the output goes to the decoder's
// scratch as it is.
#include <isa-l/igzip_lib.h>

#include <new>

#include "decoders/inflate_impl.h"
#include "decoders/inflate_stream.h"

namespace {

class isal_inflate_stream final : public inflate_stream {
   public:
    bool restart() override {
        if (!state_) state_.reset(new (std::nothrow) inflate_state);
        broken_ = !state_;
        if (broken_) return false;
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_DEFLATE;
        state_->hist_bits = 0;  // the whole 32 KiB window
        header_have_ = 0;
        return true;
    }

    int64_t inflate(const uint8_t *in, size_t in_len, uint8_t *out, size_t cap) override {
        if (broken_ || in_len > UINT32_MAX || cap > MAX_OUTPUT) return fail();
        // The 2-byte zlib header, checked here (a piece that ends inside it is refused below).
        while (header_have_ < 2 && in_len > 0) {
            header_[header_have_++] = *in++;
            --in_len;
            if (header_have_ == 2 && !header_ok()) return fail();
        }
        inflate_state *s = state_.get();
        s->next_in = const_cast<uint8_t *>(in);
        s->avail_in = static_cast<uint32_t>(in_len);
        s->next_out = out;
        s->avail_out = static_cast<uint32_t>(cap);
        if (cap > 0 && in_len > 0 && !step()) return fail();
        const int64_t made = static_cast<int64_t>(cap - s->avail_out);
        if (s->avail_in > 0 || s->avail_out == 0) {
            // The output is full or input is left: one byte more would be too much.
            uint8_t probe;
            s->next_out = &probe;
            s->avail_out = 1;
            if (!step() || s->avail_out == 0 || s->avail_in > 0) return fail();
        }
        if (!at_flush()) return fail();
        return made;
    }

    void release() override {
        state_.reset();
        broken_ = true;
    }

    bool holds_resources() const override { return state_ != nullptr; }
    inflate_kind kind() const override { return inflate_kind::isal; }

   private:
    // zlib's checks of the header (RFC 1950): the check bits, deflate with at most a 32 KiB
    // window, and no preset dictionary (zlib asks for one, which these streams never have).
    bool header_ok() const {
        const unsigned cmf = header_[0], flg = header_[1];
        return (cmf * 256 + flg) % 31 == 0 && (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 &&
               (flg & 0x20) == 0;
    }

    // Where a flush leaves the stream: the header read, between blocks (not past the final one),
    // no bits of a byte left over. After the empty stored block of a sync flush ISA-L has either
    // not begun the next block's header or begun it with nothing of it taken yet.
    bool at_flush() const {
        const inflate_state *s = state_.get();
        const bool between = s->block_state == ISAL_BLOCK_NEW_HDR ||
                             (s->block_state == ISAL_BLOCK_HDR && s->tmp_in_size == 0);
        return header_have_ == 2 && between && s->read_in_length == 0;
    }

    bool step() {
        const int r = isal_inflate(state_.get());
        return r == ISAL_DECOMP_OK || r == ISAL_END_INPUT || r == ISAL_OUT_OVERFLOW;
    }

    int64_t fail() {
        broken_ = true;
        return -1;
    }

    std::unique_ptr<inflate_state> state_;
    bool broken_ = true;
    uint8_t header_[2] = {0, 0};
    int header_have_ = 0;
};

}  // namespace

std::unique_ptr<inflate_stream> make_isal_inflate() {
    return std::make_unique<isal_inflate_stream>();
}
