#include "bounds.h"

#include <sys/socket.h>
#include <unistd.h>
#include <wchar.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "replay_server.h"
#include "tight_walk.h"

#if VNCDRIVE_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

bound_result time_recv_loop(const recording &rec) {
    bound_result res;
    std::vector<uint8_t> buf(static_cast<size_t>(rec.max_pixels) * 4);
    std::memset(buf.data(), 1, buf.size());  // fault the pages in before the clock starts
    replay_server server(rec, false);
    if (!server.start(&res.error)) return res;

    uint64_t t0 = wall_ns();
    const int fd = server.dial(&res.error);
    if (fd < 0) {
        res.error = "recv loop: " + res.error;
        return res;
    }
    size_t off = 0;
    for (;;) {
        if (off == buf.size()) off = 0;
        ssize_t r = recv(fd, buf.data() + off, buf.size() - off, 0);
        if (r <= 0) break;
        off += static_cast<size_t>(r);
        res.bytes += static_cast<uint64_t>(r);
    }
    res.wall_ns = wall_ns() - t0;
    close(fd);
    std::string server_error;
    if (!server.join(&server_error)) {
        res.error = server_error;
        return res;
    }
    res.ok = res.bytes == rec.wire.size();
    if (!res.ok) res.error = "recv loop: byte count differs from the recording";
    return res;
}

bound_result time_paint_pass(const recording &rec) {
    bound_result res;
    std::vector<uint32_t> fb(rec.max_pixels);
    std::memset(fb.data(), 0, fb.size() * 4);
    uint32_t width = rec.width;
    uint32_t value = 0x00102030;
    uint64_t t0 = wall_ns();
    for (const rec_rect &r : rec.rects) {
        if (r.encoding == rfb::ENCODING_DESKTOP_SIZE) {
            width = r.w;
            continue;
        }
        ++value;
        // wmemset (32-bit units here) is the C library's fill, tuned per CPU: the fastest row fill
        // at hand, so the bound is as strict as it can be.
        static_assert(sizeof(wchar_t) == 4);
        for (uint32_t row = r.y; row < static_cast<uint32_t>(r.y) + r.h; ++row)
            wmemset(reinterpret_cast<wchar_t *>(fb.data() + static_cast<size_t>(row) * width + r.x),
                    static_cast<wchar_t>(value), r.w);
        res.bytes += static_cast<uint64_t>(r.w) * r.h * 4;
    }
    res.wall_ns = wall_ns() - t0;
    // Keeps the stores alive: a result that depends on the painted pixels.
    volatile uint32_t sink = fb[fb.size() / 2];
    (void)sink;
    res.ok = true;
    return res;
}

size_t zrle_inflate_room(const rec_rect &r) {
    return static_cast<size_t>(r.w) * r.h * 4 + 65536;
}

#if VNCDRIVE_HAVE_ISAL
isal_payload_stream::isal_payload_stream(bool adler)
    : state_(std::make_unique<inflate_state>()), header_(adler ? 0 : 2) {
    isal_inflate_init(state_.get());
    state_->crc_flag = adler ? ISAL_ZLIB : ISAL_DEFLATE;
}

int64_t isal_payload_stream::inflate(const uint8_t *wire, const rec_rect &r, uint8_t *out) {
    const size_t skip = std::min(header_, r.payload_len - 4);
    header_ -= skip;
    state_->next_in = const_cast<uint8_t *>(wire + r.payload_offset + 4 + skip);
    state_->avail_in = static_cast<uint32_t>(r.payload_len - 4 - skip);
    state_->next_out = out;
    state_->avail_out = static_cast<uint32_t>(zrle_inflate_room(r));
    const uint32_t space = state_->avail_out;
    if (isal_inflate(state_.get()) != ISAL_DECOMP_OK || state_->avail_in != 0) return -1;
    return space - state_->avail_out;
}
#endif

namespace {

// The output buffer every bare inflate of the recording writes into, its pages faulted in; empty
// when the recording holds no ZRLE rectangle.
std::vector<uint8_t> inflate_buffer(const recording &rec) {
    size_t out_size = 0;
    for (const rec_rect &r : rec.rects)
        if (r.encoding == rfb::ENCODING_ZRLE) out_size = std::max(out_size, zrle_inflate_room(r));
    std::vector<uint8_t> out(out_size);
    if (!out.empty()) std::memset(out.data(), 0, out.size());  // no data() without elements
    return out;
}

}  // namespace

bound_result time_inflate(const recording &rec) {
    bound_result res;
    std::vector<uint8_t> out = inflate_buffer(rec);
    if (out.empty()) {
        res.ok = true;
        return res;
    }
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        res.error = "inflateInit failed";
        return res;
    }
    // The stream is flushed and never finished, so its checksum is never compared: like the
    // client, the bound does not compute it (inflating is the work, not checksumming).
    inflateValidate(&zs, 0);
    uint64_t t0 = wall_ns();
    for (const rec_rect &r : rec.rects) {
        if (r.encoding != rfb::ENCODING_ZRLE) continue;
        zs.next_in = const_cast<Bytef *>(rec.wire.data() + r.payload_offset + 4);
        zs.avail_in = static_cast<uInt>(r.payload_len - 4);
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(zrle_inflate_room(r));
        uInt space = zs.avail_out;
        int ret = inflate(&zs, Z_SYNC_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END) {
            res.error = "inflate failed on the recording";
            inflateEnd(&zs);
            return res;
        }
        res.bytes += space - zs.avail_out;
    }
    res.wall_ns = wall_ns() - t0;
    inflateEnd(&zs);
    res.ok = true;
    return res;
}

bound_result time_inflate_isal(const recording &rec, bool adler) {
    bound_result res;
    res.ok = true;
#if VNCDRIVE_HAVE_ISAL
    std::vector<uint8_t> out = inflate_buffer(rec);
    if (out.empty()) return res;
    isal_payload_stream stream(adler);
    uint64_t t0 = wall_ns();
    for (const rec_rect &r : rec.rects) {
        if (r.encoding != rfb::ENCODING_ZRLE) continue;
        const int64_t made = stream.inflate(rec.wire.data(), r, out.data());
        if (made < 0) {
            res.ok = false;
            res.error = "isal_inflate failed on the recording";
            return res;
        }
        res.bytes += static_cast<uint64_t>(made);
    }
    res.wall_ns = wall_ns() - t0;
#else
    (void)rec;
    (void)adler;
#endif
    return res;
}

namespace {

// The Tight rectangles of a recording, walked once before any clock starts.
struct tight_rect {
    const rec_rect *r;
    vt::TightPiece t;
    uint32_t fb_width;  // the framebuffer's width when the rectangle came, after any DesktopSize
};

std::vector<tight_rect> tight_rects(const recording &rec) {
    std::vector<tight_rect> out;
    uint32_t width = rec.width;
    for (const rec_rect &r : rec.rects) {
        if (r.encoding == rfb::ENCODING_DESKTOP_SIZE) width = r.w;
        if (r.encoding != rfb::ENCODING_TIGHT) continue;
        tight_rect t{&r, {}, width};
        if (vt::walk_tight_bytes(rec.wire.data() + r.payload_offset, r.payload_len, r.w, r.h, &t.t))
            out.push_back(t);
    }
    return out;
}

}  // namespace

tight_bounds time_tight(const recording &rec) {
    tight_bounds res;
    const std::vector<tight_rect> rects = tight_rects(rec);
    res.inflate.ok = res.jpeg.ok = true;
    if (rects.empty()) return res;
    size_t out_size = 0;
    for (const tight_rect &t : rects) out_size = std::max(out_size, t.t.filtered_size + 64);
    std::vector<uint8_t> out(out_size);
    std::memset(out.data(), 0, out.size());
    z_stream zs[4] = {};
    for (z_stream &z : zs)
        if (inflateInit(&z) != Z_OK) {
            res.inflate.ok = false;
            res.inflate.error = "inflateInit failed";
            return res;
        }
    uint64_t t0 = wall_ns();
    for (const tight_rect &t : rects) {
        for (int i = 0; i < 4; ++i)
            if (t.t.control & (1u << i)) inflateReset(&zs[i]);
        if (t.t.stream < 0) continue;
        z_stream &z = zs[t.t.stream];
        // As the client: the stream is flushed, never finished, so no check value is computed.
        inflateValidate(&z, 0);
        z.next_in = const_cast<Bytef *>(rec.wire.data() + t.r->payload_offset + t.t.data_at);
        z.avail_in = static_cast<uInt>(t.t.data_len);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(t.t.filtered_size + 64);
        const uInt space = z.avail_out;
        const int ret = inflate(&z, Z_SYNC_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END) {
            res.inflate.ok = false;
            res.inflate.error = "inflate failed on the Tight recording";
            break;
        }
        res.inflate.bytes += space - z.avail_out;
    }
    res.inflate.wall_ns = wall_ns() - t0;
    for (z_stream &z : zs) inflateEnd(&z);
#if VNCDRIVE_HAVE_TURBOJPEG
    std::vector<uint32_t> fb(rec.max_pixels);
    std::memset(fb.data(), 0, fb.size() * 4);
    tjhandle h = tjInitDecompress();
    t0 = wall_ns();
    for (const tight_rect &t : rects) {
        if (t.t.kind != vt::TightKind::jpeg) continue;
        // Rows step by the width in force, as the client's framebuffer does: the loader keeps each
        // rectangle inside the size of its time, and max_pixels covers every size, whereas the
        // first width with a later, taller size would put rows past the end.
        const uint32_t width = t.fb_width;
        auto *dst = reinterpret_cast<unsigned char *>(fb.data() +
                                                      static_cast<size_t>(t.r->y) * width + t.r->x);
        if (tjDecompress2(h, rec.wire.data() + t.r->payload_offset + t.t.data_at,
                          static_cast<unsigned long>(t.t.data_len), dst, t.r->w,
                          static_cast<int>(width * 4), t.r->h, TJPF_BGRX,
                          TJFLAG_STOPONWARNING) != 0) {
            res.jpeg.ok = false;
            res.jpeg.error = "TurboJPEG failed on the recording";
            break;
        }
        res.jpeg.bytes += static_cast<uint64_t>(t.r->w) * t.r->h * 4;
    }
    res.jpeg.wall_ns = wall_ns() - t0;
    tjDestroy(h);
#endif
    return res;
}
