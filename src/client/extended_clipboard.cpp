#include "client/extended_clipboard.h"

#include <zlib.h>

#include <cstdlib>
#include <new>

#include "client/clipboard_text.h"
#include "rfb/extended_clipboard.h"

namespace {

constexpr const char *TOO_SHORT = "Extended clipboard message too short";
constexpr const char *SEVERAL = "Extended clipboard message with several actions";
constexpr const char *TOO_LARGE = "Extended clipboard text too large";
constexpr const char *BAD_ZLIB = "Extended clipboard data is not valid zlib";
constexpr const char *CUT_SHORT = "Extended clipboard data cut short";

// Inflates exactly want bytes into dst from the stream's input; nullptr or the ending's text.
// The stream need not end after them: servers flush rather than finish it.
const char *inflate_exactly(z_stream &z, uint8_t *dst, size_t want) {
    z.next_out = dst;
    z.avail_out = static_cast<uInt>(want);
    while (z.avail_out > 0) {
        const int r = inflate(&z, Z_SYNC_FLUSH);
        if (r == Z_STREAM_END) return z.avail_out > 0 ? CUT_SHORT : nullptr;
        if (r == Z_BUF_ERROR && z.avail_in == 0) return CUT_SHORT;
        if (r != Z_OK && r != Z_BUF_ERROR) return r == Z_MEM_ERROR ? TOO_LARGE : BAD_ZLIB;
    }
    return nullptr;
}

const char *parse_provide(const uint8_t *p, size_t n, uint32_t text_max, ext_clip_message &out) {
    out.has_text = (out.flags & rfb::CLIP_TEXT) != 0;
    // Text is the first format, so the formats after it are never inflated.
    if (!out.has_text) return nullptr;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return TOO_LARGE;
    z.next_in = const_cast<uint8_t *>(p);
    z.avail_in = static_cast<uInt>(n);
    uint8_t size_field[4];
    const char *error = inflate_exactly(z, size_field, sizeof size_field);
    const uint32_t size = rfb::be32(size_field);
    uint8_t *data = nullptr;
    if (error == nullptr && size > text_max) error = TOO_LARGE;
    if (error == nullptr && size > 0) {
        data = static_cast<uint8_t *>(std::malloc(size));
        error = data == nullptr ? TOO_LARGE : inflate_exactly(z, data, size);
    }
    inflateEnd(&z);
    if (error == nullptr) {
        try {
            out.text = text_from_wire(data, size);
        } catch (const std::bad_alloc &) {
            error = TOO_LARGE;
        }
    }
    std::free(data);
    return error;
}

}  // namespace

const char *parse_extended_clipboard(const uint8_t *p, size_t n, uint32_t text_max,
                                     ext_clip_message &out) {
    out = ext_clip_message{};
    if (n < 4) return TOO_SHORT;
    out.flags = rfb::be32(p);
    p += 4, n -= 4;
    if (out.flags & rfb::CLIP_CAPS) {
        // One size per format bit, in the order of the bits; text's is the first when present.
        uint32_t formats = out.flags & rfb::CLIP_FORMATS;
        size_t count = 0;
        for (uint32_t f = formats; f != 0; f &= f - 1) ++count;
        if (n < 4 * count) return TOO_SHORT;
        out.what = ext_clip_message::kind::caps;
        out.text_max = (formats & rfb::CLIP_TEXT) ? rfb::be32(p) : 0;
        return nullptr;
    }
    const uint32_t actions = out.flags & rfb::CLIP_ACTIONS;
    if (actions == 0) return nullptr;
    if ((actions & (actions - 1)) != 0) return SEVERAL;
    switch (actions) {
        case rfb::CLIP_REQUEST:
            out.what = ext_clip_message::kind::request;
            return nullptr;
        case rfb::CLIP_PEEK:
            out.what = ext_clip_message::kind::peek;
            return nullptr;
        case rfb::CLIP_NOTIFY:
            out.what = ext_clip_message::kind::notify;
            return nullptr;
        case rfb::CLIP_PROVIDE:
            out.what = ext_clip_message::kind::provide;
            return parse_provide(p, n, text_max, out);
        default:  // an action of a later version, which this client never announced
            return nullptr;
    }
}

bool build_text_provide(const std::string &wire, uint8_t **msg, size_t *length) {
    *msg = nullptr;
    *length = 0;
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
    uint8_t size_field[4];
    rfb::put32(size_field, static_cast<uint32_t>(wire.size()));
    // deflateBound counts a finished stream; a flush adds at most an empty stored block.
    const size_t bound = deflateBound(&z, static_cast<uLong>(wire.size() + 4)) + 16;
    auto *out = static_cast<uint8_t *>(std::malloc(rfb::CLIP_HEADER_SIZE + bound));
    bool ok = out != nullptr;
    if (ok) {
        z.next_out = out + rfb::CLIP_HEADER_SIZE;
        z.avail_out = static_cast<uInt>(bound);
        z.next_in = size_field;
        z.avail_in = sizeof size_field;
        ok = deflate(&z, Z_NO_FLUSH) == Z_OK;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(wire.data()));
        z.avail_in = static_cast<uInt>(wire.size());
        // Flushed, not finished: x11vnc (0.9.16) was seen to drop a client whose stream ends,
        // while Xvnc takes either (and itself sends flushed streams).
        ok = ok && deflate(&z, Z_SYNC_FLUSH) == Z_OK && z.avail_in == 0;
    }
    if (ok) {
        const size_t payload = 4 + z.total_out;
        rfb::put_clip_header(out, static_cast<uint32_t>(payload),
                             rfb::CLIP_PROVIDE | rfb::CLIP_TEXT);
        *msg = out;
        *length = rfb::CUT_TEXT_HEADER_SIZE + payload;
    } else {
        std::free(out);
    }
    deflateEnd(&z);
    return ok;
}
