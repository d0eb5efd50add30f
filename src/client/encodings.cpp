#include "client/encodings.h"

#include "rfb/protocol.h"
#include "vnc_client.h"

namespace {

// With no feature enabled this is the whole list, and its bytes are the base protocol's.
constexpr int32_t BASE[] = {rfb::ENCODING_ZRLE, rfb::ENCODING_HEXTILE,
                            rfb::ENCODING_RRE,  rfb::ENCODING_COPYRECT,
                            rfb::ENCODING_RAW,  rfb::ENCODING_DESKTOP_SIZE};

struct list_builder {
    int32_t *out;
    size_t n = 0;
    void add(int32_t encoding) {
        if (n < MAX_CLIENT_ENCODINGS) out[n++] = encoding;
    }
};

}  // namespace

size_t client_encodings(int32_t features, int32_t out[MAX_CLIENT_ENCODINGS], int32_t compress_level,
                        int32_t jpeg_quality) {
    list_builder list{out};
    // A server takes the first encoding of the list it knows, so Tight goes before the base ones.
    if (features & VNC_FEATURE_TIGHT) list.add(rfb::ENCODING_TIGHT);
    for (int32_t e : BASE) list.add(e);
    if (features & VNC_FEATURE_CURSOR) {
        list.add(rfb::ENCODING_CURSOR);
        list.add(rfb::ENCODING_X_CURSOR);
    }
    if (features & VNC_FEATURE_EXTENDED_CLIPBOARD) list.add(rfb::ENCODING_EXTENDED_CLIPBOARD);
    if (features & VNC_FEATURE_QEMU_KEYS) list.add(rfb::ENCODING_QEMU_EXTENDED_KEY);
    if (features & VNC_FEATURE_DESKTOP_RESIZE) list.add(rfb::ENCODING_EXTENDED_DESKTOP_SIZE);
    if (features & VNC_FEATURE_TIGHT) {
        if (compress_level >= 0 && compress_level <= 9)
            list.add(rfb::ENCODING_COMPRESS_LEVEL_0 + compress_level);
        // Servers send JPEG only to a client that announced a quality: none, and Tight stays
        // lossless.
        if ((features & VNC_FEATURE_TIGHT_JPEG) && jpeg_quality >= 0 && jpeg_quality <= 9)
            list.add(rfb::ENCODING_JPEG_QUALITY_0 + jpeg_quality);
    }
    return list.n;
}
