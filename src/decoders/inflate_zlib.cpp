// The zlib implementation of the inflate stream, built everywhere.
#include <zlib.h>

#include <cstring>

#include "decoders/inflate_impl.h"
#include "decoders/inflate_stream.h"

namespace {

class zlib_inflate final : public inflate_stream {
   public:
    ~zlib_inflate() override { release(); }

    bool restart() override {
        if (ready_) {
            ready_ = inflateReset(&zs_) == Z_OK;
        } else {
            std::memset(&zs_, 0, sizeof zs_);
            ready_ = inflateInit(&zs_) == Z_OK;
        }
        // The stream is flushed, never finished, so its check value is never compared: skip the
        // checksum over every inflated byte.
        if (ready_) inflateValidate(&zs_, 0);
        broken_ = !ready_;
        at_flush_ = false;  // until the header has come
        return ready_;
    }

    int64_t inflate(const uint8_t *in, size_t in_len, uint8_t *out, size_t cap) override {
        if (broken_ || in_len > UINT32_MAX || cap > MAX_OUTPUT) return fail();
        // Nothing to inflate leaves the stream where it was.
        if (in_len == 0) return at_flush_ ? 0 : fail();
        zs_.next_in = const_cast<uint8_t *>(in);
        zs_.avail_in = static_cast<uInt>(in_len);
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(cap);
        // Where the last call that took input left the stream (a call without input reports
        // less: zlib then skips a check and forgets that it stands between blocks).
        int where = 0;
        if (cap > 0) {
            if (!step()) return fail();
            where = zs_.data_type;
        }
        const int64_t made = static_cast<int64_t>(cap - zs_.avail_out);
        if (zs_.avail_in > 0 || zs_.avail_out == 0) {
            // The output is full or input is left: one byte more would be too much.
            const bool input_left = zs_.avail_in > 0;
            uint8_t probe;
            zs_.next_out = &probe;
            zs_.avail_out = 1;
            if (!step() || zs_.avail_out == 0 || zs_.avail_in > 0) return fail();
            if (input_left) where = zs_.data_type;
        }
        // Where a flush leaves the stream: about to read a block header (128 in data_type), no
        // bits of a byte left over (its low 6 bits).
        at_flush_ = (where & 128) != 0 && (where & 63) == 0;
        if (!at_flush_) return fail();
        return made;
    }

    void release() override {
        if (ready_) inflateEnd(&zs_);
        ready_ = false;
        broken_ = true;
    }

    bool holds_resources() const override { return ready_; }
    inflate_kind kind() const override { return inflate_kind::zlib; }

   private:
    // One inflate call; false on damaged data, a dictionary asked for or the stream's end.
    bool step() {
        const int z = ::inflate(&zs_, Z_SYNC_FLUSH);
        // Z_BUF_ERROR: nothing left to do (all input taken, nothing pending).
        return z == Z_OK || z == Z_BUF_ERROR;
    }

    int64_t fail() {
        broken_ = true;
        return -1;
    }

    z_stream zs_{};
    bool ready_ = false;
    bool broken_ = true;
    bool at_flush_ = false;
};

}  // namespace

std::unique_ptr<inflate_stream> make_zlib_inflate() {
    return std::make_unique<zlib_inflate>();
}
