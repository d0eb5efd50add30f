#include "decoders/tight_jpeg.h"

#if VNCDRIVE_HAVE_TURBOJPEG
#include <turbojpeg.h>

bool tight_jpeg::available() {
    return true;
}

const char *tight_jpeg::decode(const uint8_t *data, size_t n, const pixel_target &target, int x,
                               int y, int w, int h) {
    if (handle_ == nullptr) {
        handle_ = tjInitDecompress();
        if (handle_ == nullptr) return "Tight: cannot start a JPEG decoder";
    }
    int jw = 0, jh = 0, subsampling = 0, colourspace = 0;
    auto *src = const_cast<unsigned char *>(data);
    const auto len = static_cast<unsigned long>(n);
    if (tjDecompressHeader3(handle_, src, len, &jw, &jh, &subsampling, &colourspace) != 0)
        return "Tight: bad JPEG data";
    if (jw != w || jh != h) return "Tight: JPEG image of another size than its rectangle";
    // The pixel order whose bytes in memory are blue, green, red, 0xFF: the framebuffer's
    // 0xXXRRGGBB on a little-endian machine, written row by row into the target itself. A
    // warning (corrupt data that libjpeg would paper over) counts as a failure.
    if (tjDecompress2(handle_, src, len, reinterpret_cast<unsigned char *>(target.at(x, y)), w,
                      static_cast<int>(target.pitch * 4), h, TJPF_BGRX, TJFLAG_STOPONWARNING) != 0)
        return "Tight: bad JPEG data";
    return nullptr;
}

void tight_jpeg::release() {
    if (handle_ != nullptr) tjDestroy(handle_);
    handle_ = nullptr;
}

#else

bool tight_jpeg::available() {
    return false;
}

const char *tight_jpeg::decode(const uint8_t *, size_t, const pixel_target &, int, int, int, int) {
    return "Tight: JPEG rectangle, but this build has no JPEG decoder";
}

void tight_jpeg::release() {}

#endif
