/*
 * Parses a recorded session into memory and writes the same layout back to bytes. load_recording
 * reads the fixed header, strips the length in front of each update so that the wire holds bare
 * messages, and walks each message before it takes the next. The walk asks payload_len for one
 * rectangle at a time, because where a rectangle starts is known only from the lengths of those
 * before it. The framebuffer size carries over from update to update, so messages must be walked
 * in stream order.
 */
#include "recording.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "rfb_bytes.h"
#include "tight_walk.h"

namespace {

// An empty file counts as success with an empty *out; the size checks in load_recording (32 and 64
// bytes) turn it down.
bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// Length of a Hextile payload starting at p (at most avail bytes), or 0 if it runs past avail.
size_t hextile_payload_len(const uint8_t *p, size_t avail, uint16_t w, uint16_t h) {
    // Tiles are 16x16, cut short at the right and bottom edges, with 4 bytes a pixel. A 20x10
    // rectangle has tiles of 16x10 and 4x10: if the first is raw and the second has a zero flag
    // byte, the length is 1 + 640 + 1 = 642.
    size_t pos = 0;
    for (int ty = 0; ty < h; ty += 16) {
        int th = std::min(16, h - ty);
        for (int tx = 0; tx < w; tx += 16) {
            int tw = std::min(16, w - tx);
            if (pos >= avail) return 0;
            uint8_t sub = p[pos++];
            // A raw tile holds nothing but pixels, so its other flag bits must not add to the
            // length.
            if (sub & 1) {
                pos += static_cast<size_t>(tw) * th * 4;
                continue;
            }
            if (sub & 2) pos += 4;
            if (sub & 4) pos += 4;
            if (sub & 8) {
                if (pos >= avail) return 0;
                size_t n = p[pos++];
                // A subrectangle takes 2 bytes, or 6 when it brings its own 4-byte colour. This
                // may push pos past avail; the check before the next read or the final return
                // catches that.
                pos += n * ((sub & 16) ? 6 : 2);
            }
        }
    }
    return pos <= avail ? pos : 0;
}

// Length of one rectangle's payload, or SIZE_MAX when it cannot be walked.
size_t payload_len(int32_t enc, const uint8_t *p, size_t avail, uint16_t w, uint16_t h) {
    // The fixed and computed lengths are not compared with avail here; walk_update does that for
    // every encoding.
    switch (enc) {
        case rfb::ENCODING_RAW:
            // The cast comes first because 65535 * 65535 would overflow int.
            return static_cast<size_t>(w) * h * 4;
        case rfb::ENCODING_COPYRECT:
            return 4;
        case rfb::ENCODING_RRE:
            // 8 bytes of count and background, then 12 per subrectangle: a count of 3 gives 44.
            return avail < 8 ? SIZE_MAX : 8 + static_cast<size_t>(rfb::be32(p)) * 12;
        case rfb::ENCODING_HEXTILE: {
            // An empty rectangle has no tiles, so 0 is its true length. It is answered here
            // because a 0 from hextile_payload_len means failure.
            if (w == 0 || h == 0) return 0;
            size_t n = hextile_payload_len(p, avail, w, h);
            return n == 0 ? SIZE_MAX : n;
        }
        case rfb::ENCODING_ZRLE:
            return avail < 4 ? SIZE_MAX : 4 + static_cast<size_t>(rfb::be32(p));
        case rfb::ENCODING_DESKTOP_SIZE:
            return 0;
        case rfb::ENCODING_TIGHT: {
            vt::TightPiece t;
            return vt::walk_tight_bytes(p, avail, w, h, &t) ? t.total : SIZE_MAX;
        }
        default:
            return SIZE_MAX;
    }
}

// Checks the message at wire[start, start + len) and appends its rectangles to rec as it goes, so
// a failure leaves those already found in place. *cur_w and *cur_h are the framebuffer size before
// the message and are updated for the next one.
bool walk_update(recording *rec, size_t start, size_t len, uint32_t *cur_w, uint32_t *cur_h,
                 std::string *error) {
    const uint8_t *m = rec->wire.data() + start;
    if (len < 4 || m[0] != 0) {
        *error = "message is not a FramebufferUpdate";
        return false;
    }
    size_t pos = 4;
    for (unsigned i = 0, n = rfb::be16(m + 2); i < n; ++i) {
        if (pos + 12 > len) {
            *error = "rectangle header past the end of its update";
            return false;
        }
        rec_rect r{rfb::be16(m + pos),
                   rfb::be16(m + pos + 2),
                   rfb::be16(m + pos + 4),
                   rfb::be16(m + pos + 6),
                   static_cast<int32_t>(rfb::be32(m + pos + 8)),
                   0,
                   0};
        pos += 12;
        size_t plen = payload_len(r.encoding, m + pos, len - pos, r.w, r.h);
        // SIZE_MAX is tested first because adding it to pos would wrap round to pos - 1 and pass
        // the length check.
        if (plen == SIZE_MAX || pos + plen > len) {
            *error = "rectangle payload past the end of its update";
            return false;
        }
        // Offsets count from the start of the whole wire, not of this message, so they hold once
        // later updates are appended.
        r.payload_offset = start + pos;
        r.payload_len = plen;
        pos += plen;
        // Here w and h are the new framebuffer size, which applies from the next rectangle on;
        // there is no area to count or bounds to check.
        if (r.encoding == rfb::ENCODING_DESKTOP_SIZE) {
            *cur_w = r.w;
            *cur_h = r.h;
            rec->max_pixels = std::max(rec->max_pixels, *cur_w * *cur_h);
        } else {
            // Touching the edge is allowed: on a width of 1920, x 1900 with w 20 passes and w 21
            // fails.
            if (static_cast<uint32_t>(r.x) + r.w > *cur_w ||
                static_cast<uint32_t>(r.y) + r.h > *cur_h) {
                *error = "rectangle outside the framebuffer";
                return false;
            }
            rec->pixels += static_cast<uint64_t>(r.w) * r.h;
        }
        rec->rects.push_back(r);
    }
    // Bytes left over mean that the stored length and the rectangles disagree, so the message is
    // rejected.
    if (pos != len) {
        *error = "update longer than its rectangles";
        return false;
    }
    return true;
}

}  // namespace

// *rec is filled in step by step, so after a failure it may hold part of the recording and should
// not be used.
bool load_recording(const std::string &path, recording *rec, std::string *error) {
    std::vector<uint8_t> file;
    if (!read_file(path, &file)) {
        *error = "cannot read " + path;
        return false;
    }
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // path.
    rec->name = path.substr(path.find_last_of('/') + 1);
    if (file.size() < 32 || std::memcmp(file.data(), "RFBREC01", 8) != 0) {
        *error = path + ": not a recording";
        return false;
    }
    rec->width = rfb::be16(&file[8]);
    rec->height = rfb::be16(&file[10]);
    std::memcpy(rec->pixel_format, &file[12], 16);
    size_t name_len = rfb::be32(&file[28]);
    if (32 + name_len > file.size()) {
        *error = path + ": truncated header";
        return false;
    }
    rec->desktop_name.assign(reinterpret_cast<const char *>(&file[32]), name_len);

    // A first pass adds up the message lengths so that wire can be reserved once. It just stops at
    // a cut-off length; the second pass reports the error.
    size_t total = 0;
    for (size_t p = 32 + name_len; p < file.size();) {
        if (p + 4 > file.size()) break;
        size_t len = rfb::be32(&file[p]);
        total += len;
        p += 4 + len;
    }
    rec->wire.clear();
    rec->wire.reserve(total);
    rec->rects.clear();
    rec->updates = 0;
    rec->pixels = 0;
    uint32_t cur_w = rec->width, cur_h = rec->height;
    // The product of two 16-bit sizes fits in 32 bits even at 65535 x 65535.
    rec->max_pixels = cur_w * cur_h;
    for (size_t p = 32 + name_len; p < file.size();) {
        if (p + 4 > file.size()) {
            *error = path + ": truncated length";
            return false;
        }
        size_t len = rfb::be32(&file[p]);
        if (p + 4 + len > file.size()) {
            *error = path + ": truncated message";
            return false;
        }
        size_t start = rec->wire.size();
        rec->wire.insert(rec->wire.end(), file.begin() + p + 4, file.begin() + p + 4 + len);
        // The message must already be in wire, since the walk reads it from there. The number in
        // the error counts from 0.
        if (!walk_update(rec, start, len, &cur_w, &cur_h, error)) {
            *error = path + ": update " + std::to_string(rec->updates) + ": " + *error;
            return false;
        }
        ++rec->updates;
        p += 4 + len;
    }

    std::vector<uint8_t> ref;
    if (!read_file(path + ".sha256", &ref) || ref.size() < 64) {
        *error = "cannot read " + path + ".sha256";
        return false;
    }
    // Only the first 64 characters are kept, so a file name or newline after the hash does no
    // harm.
    rec->reference_sha256.assign(ref.begin(), ref.begin() + 64);
    return true;
}

// The 24 fixed bytes are 2 + 2 for the size, 16 for the pixel format and 4 for the name's length;
// the name follows with no terminator.
std::vector<uint8_t> server_init_message(const recording &rec) {
    std::vector<uint8_t> m(24 + rec.desktop_name.size());
    m[0] = static_cast<uint8_t>(rec.width >> 8);
    m[1] = static_cast<uint8_t>(rec.width);
    m[2] = static_cast<uint8_t>(rec.height >> 8);
    m[3] = static_cast<uint8_t>(rec.height);
    std::memcpy(&m[4], rec.pixel_format, 16);
    uint32_t n = static_cast<uint32_t>(rec.desktop_name.size());
    // Most significant byte first: a length of 258 is written as 0, 0, 1, 2.
    for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    std::memcpy(&m[24], rec.desktop_name.data(), n);
    return m;
}

// pixel_format must point to at least 16 readable bytes. The order and widths of the fields have
// to match the offsets that load_recording uses: 8, 10, 12, 28 and 32.
std::vector<uint8_t> rfbrec_bytes(uint16_t width, uint16_t height, const uint8_t *pixel_format,
                                  const std::string &desktop_name,
                                  const std::vector<std::vector<uint8_t>> &updates) {
    std::vector<uint8_t> file = {'R', 'F', 'B', 'R', 'E', 'C', '0', '1'};
    rfb::u16(file, width);
    rfb::u16(file, height);
    file.insert(file.end(), pixel_format, pixel_format + 16);
    rfb::u32(file, static_cast<uint32_t>(desktop_name.size()));
    rfb::text(file, desktop_name);
    for (const std::vector<uint8_t> &u : updates) {
        rfb::u32(file, static_cast<uint32_t>(u.size()));
        rfb::bytes(file, u);
    }
    return file;
}
