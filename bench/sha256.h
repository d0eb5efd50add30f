// A small SHA-256 (FIPS 180-4), enough to hash a framebuffer without an extra dependency.
#ifndef VNCDRIVE_BENCH_SHA256_H
#define VNCDRIVE_BENCH_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

class sha256 {
   public:
    sha256();
    void update(const void *data, size_t len);
    // The digest as 64 lower-case hex digits; the object must not be updated afterwards.
    std::string hex_digest();

   private:
    void block(const uint8_t *p);
    uint32_t h_[8];
    uint8_t buf_[64];
    size_t buf_len_ = 0;
    uint64_t total_ = 0;
};

// SHA-256 of width x height pixels (0x00RRGGBB, rows stride bytes apart) as bytes blue, green,
// red, 0: the layout of a recording's reference hash.
std::string framebuffer_sha256(const uint32_t *px, int stride, int width, int height);

#endif
