// A stream source over bytes in memory that hands them out a few at a time, as a socket may: a
// reader over it meets refills inside its fields and rows, and large reads go through the paths
// that receive straight into their destination. Nothing ever waits; after the last byte every
// receive meets the end of the stream, as after an orderly close.
#ifndef VNCDRIVE_TEST_PIECE_SOURCE_H
#define VNCDRIVE_TEST_PIECE_SOURCE_H

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "net/in_stream.h"

namespace vt {

class PieceSource final : public byte_source {
   public:
    // piece: the most bytes one receive hands out (at least 1).
    PieceSource(const uint8_t *data, size_t n, size_t piece)
        : data_(data), n_(n), piece_(piece > 0 ? piece : 1) {}

    ssize_t receive(iovec *iov, int count, bool) override {
        size_t budget = n_ - pos_ < piece_ ? n_ - pos_ : piece_;
        if (budget == 0) {
            errno = 0;
            return -1;
        }
        size_t got = 0;
        for (int i = 0; i < count && got < budget; ++i) {
            const size_t k = iov[i].iov_len < budget - got ? iov[i].iov_len : budget - got;
            if (k > 0) std::memcpy(iov[i].iov_base, data_ + pos_ + got, k);
            got += k;
        }
        pos_ += got;
        if (got == 0) {
            errno = 0;
            return -1;
        }
        return static_cast<ssize_t>(got);
    }
    int wait_readable(int, short *revents) override {
        *revents = pos_ < n_ ? POLLIN : POLLHUP;
        return 1;
    }
    uint64_t waiting() override { return n_ - pos_; }
    bool peer_gone() override { return pos_ == n_; }

   private:
    const uint8_t *data_;
    size_t n_;
    size_t piece_;
    size_t pos_ = 0;
};

}  // namespace vt

#endif
