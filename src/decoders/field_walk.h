// Walking runs of fixed-size fields of a rectangle's payload (RRE and Hextile subrectangles).
#ifndef VNCDRIVE_DECODERS_FIELD_WALK_H
#define VNCDRIVE_DECODERS_FIELD_WALK_H

#include <cstdint>
#include <cstring>

#include "net/in_stream.h"

// Walks count fields of size bytes each (size <= 16): runs of them straight from the stream's held
// bytes, and one at a time through a small copy when a field straddles a refill. Each field is
// applied as soon as its bytes are in, so a failed read leaves exactly the earlier fields applied.
template <typename Apply>
int for_each_field(vnc_in_stream *in, uint64_t count, size_t size, Apply apply) {
    while (count > 0) {
        uint64_t run = in_held(in) / size;
        if (run == 0) {
            uint8_t one[16];
            if (in_read(in, one, size) != 0) return -1;
            apply(one);
            --count;
            continue;
        }
        if (run > count) run = count;
        const uint8_t *p = in_take_held(in, run * size);
        for (uint64_t i = 0; i < run; ++i, p += size) apply(p);
        count -= run;
    }
    return 0;
}

// A pixel of the client's format, stored as sent.
inline uint32_t pixel_value(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

#endif
