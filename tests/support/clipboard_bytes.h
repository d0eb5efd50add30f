// Extended Clipboard messages for tests and fuzz seeds: the server's side built as bytes, and the
// client's messages taken apart (flags, and a provide's inflated payload).
#ifndef VNCDRIVE_TEST_CLIPBOARD_BYTES_H
#define VNCDRIVE_TEST_CLIPBOARD_BYTES_H

#include <zlib.h>

#include <string>
#include <vector>

#include "rfb/extended_clipboard.h"
#include "rfb_bytes.h"

namespace rfb {

// ServerCutText with a negative length: flags, then rest.
inline Bytes ext_cut(uint32_t flags, const Bytes &rest = {}) {
    Bytes b{SERVER_CUT_TEXT, 0, 0, 0};
    u32(b, static_cast<uint32_t>(-static_cast<int64_t>(4 + rest.size())));
    u32(b, flags);
    bytes(b, rest);
    return b;
}
inline Bytes ext_caps(uint32_t flags, const std::vector<uint32_t> &sizes) {
    Bytes rest;
    for (uint32_t v : sizes) u32(rest, v);
    return ext_cut(CLIP_CAPS | flags, rest);
}
// A whole zlib stream of data.
inline Bytes zlib_of(const Bytes &data) {
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Bytes out(n);
    compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(n);
    return out;
}
// The size field and the bytes of one format, as a provide's stream holds them.
inline Bytes sized(const std::string &data) {
    Bytes b;
    u32(b, static_cast<uint32_t>(data.size()));
    text(b, data);
    return b;
}
// A provide of wire text (give the NUL yourself), or of any formats' stream.
inline Bytes ext_provide(uint32_t formats, const Bytes &stream) {
    return ext_cut(CLIP_PROVIDE | formats, zlib_of(stream));
}
inline Bytes ext_provide_text(const std::string &wire) {
    return ext_provide(CLIP_TEXT, sized(wire));
}

// The flags word of a client's extended ClientCutText (its length field negative).
inline bool is_ext_client_cut(const Bytes &m) {
    return m.size() >= 12 && m[0] == CLIENT_CUT_TEXT && (m[4] & 0x80) != 0;
}
inline uint32_t ext_flags(const Bytes &m) {
    return get32(m, 8);
}
// The inflated stream of a client's provide.
inline Bytes ext_inflated(const Bytes &m) {
    Bytes out;
    z_stream z{};
    inflateInit(&z);
    z.next_in = const_cast<uint8_t *>(m.data() + 12);
    z.avail_in = static_cast<uInt>(m.size() - 12);
    uint8_t buf[4096];
    int r;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (r == Z_OK);
    inflateEnd(&z);
    return out;
}

}  // namespace rfb

#endif
