// Walks one Tight rectangle's payload as a server sent it (3-byte pixels) without decoding it:
// its length, its sub-mode, and where its zlib or JPEG data lie. The test proxy counts the
// sub-modes a real server produced with it, and the benchmark finds the data its bounds inflate
// and decode. Header only, so that both use the one walker; the compact length's writer is here
// too, for the fuzz drivers, which cannot link the tests' encoder.
#ifndef VNCDRIVE_TEST_TIGHT_WALK_H
#define VNCDRIVE_TEST_TIGHT_WALK_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt {

enum class TightKind { fill, jpeg, copy, palette2, palette, gradient, count };

inline const char *tight_kind_name(TightKind k) {
    switch (k) {
        case TightKind::fill:
            return "fill";
        case TightKind::jpeg:
            return "jpeg";
        case TightKind::copy:
            return "copy";
        case TightKind::palette2:
            return "palette2";
        case TightKind::palette:
            return "palette";
        case TightKind::gradient:
            return "gradient";
        default:
            return "?";
    }
}

// Appends n in Tight's compact length: 7 bits a byte, low first, the top bit telling that another
// byte follows, and the third byte whole (up to 22 bits).
inline void put_tight_length(std::vector<uint8_t> &b, size_t n) {
    b.push_back(static_cast<uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    if (n > 0x7F) {
        b.push_back(static_cast<uint8_t>(((n >> 7) & 0x7F) | (n > 0x3FFF ? 0x80 : 0)));
        if (n > 0x3FFF) b.push_back(static_cast<uint8_t>(n >> 14));
    }
}

struct TightPiece {
    uint8_t control = 0;
    TightKind kind = TightKind::fill;
    int stream = -1;           // the zlib stream, -1 when none was used
    size_t data_at = 0;        // offset of the zlib or JPEG data from the payload's start
    size_t data_len = 0;       // their length (0: none; raw filtered bytes under 12 are not data)
    size_t filtered_size = 0;  // basic compression: the filtered bytes the data inflate to
    size_t total = 0;          // the payload's whole length
};

// take(n) gives the payload's next n bytes (a pointer valid until the next call) or null when
// they are not there. False for a payload that is cut short or not valid Tight.
template <typename Take>
bool walk_tight(Take &&take, uint32_t w, uint32_t h, TightPiece *out) {
    size_t at = 0;
    auto next = [&](size_t n) -> const uint8_t * {
        const uint8_t *p = take(n);
        if (p != nullptr) at += n;
        return p;
    };
    auto length = [&](size_t *len) {
        const uint8_t *b = next(1);
        if (!b) return false;
        size_t v = *b & 0x7F;
        if (*b & 0x80) {
            if (!(b = next(1))) return false;
            v |= static_cast<size_t>(*b & 0x7F) << 7;
            if (*b & 0x80) {
                if (!(b = next(1))) return false;
                v |= static_cast<size_t>(*b) << 14;
            }
        }
        *len = v;
        return true;
    };
    const uint8_t *c = next(1);
    if (!c) return false;
    TightPiece t;
    t.control = *c;
    const uint8_t kind = t.control >> 4;
    if (kind == 0x8) {
        if (!next(3)) return false;
    } else if (kind == 0x9) {
        t.kind = TightKind::jpeg;
        if (!length(&t.data_len)) return false;
        t.data_at = at;
        if (t.data_len > 0 && !next(t.data_len)) return false;
    } else if ((kind & 0x8) == 0) {
        uint8_t filter = 0;
        if (t.control & 0x40) {
            const uint8_t *f = next(1);
            if (!f) return false;
            filter = *f;
        }
        size_t row = static_cast<size_t>(w) * 3;
        t.kind = filter == 2 ? TightKind::gradient : TightKind::copy;
        if (filter == 1) {
            const uint8_t *n = next(1);
            if (!n) return false;
            const size_t colours = size_t{*n} + 1;
            if (!next(colours * 3)) return false;
            t.kind = colours == 2 ? TightKind::palette2 : TightKind::palette;
            row = colours == 2 ? (w + 7) / 8 : w;
        } else if (filter > 2) {
            return false;
        }
        t.filtered_size = row * h;
        if (t.filtered_size < 12) {
            if (t.filtered_size > 0 && !next(t.filtered_size)) return false;
        } else {
            t.stream = (t.control >> 4) & 3;
            if (!length(&t.data_len)) return false;
            t.data_at = at;
            if (t.data_len > 0 && !next(t.data_len)) return false;
        }
    } else {
        return false;
    }
    t.total = at;
    *out = t;
    return true;
}

// walk_tight over the avail bytes at p.
inline bool walk_tight_bytes(const uint8_t *p, size_t avail, uint32_t w, uint32_t h,
                             TightPiece *out) {
    size_t pos = 0;
    auto take = [&](size_t n) -> const uint8_t * {
        if (n > avail - pos) return nullptr;
        pos += n;
        return p + pos - n;
    };
    return walk_tight(take, w, h, out);
}

}  // namespace vt

#endif
