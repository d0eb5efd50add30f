/*
 * Builds one decoder for each supported encoding up front and finds them by linear search; reset
 * and release pass a connection's start and end on to each.
 */
#include "decoders/decoders.h"
#include "rfb/protocol.h"

// The rows must fill table_ exactly: a slot left over would hold a null decoder, which reset
// dereferences.
decoder_set::decoder_set()
    : table_{{rfb::ENCODING_RAW, make_raw_decoder()},
             {rfb::ENCODING_COPYRECT, make_copyrect_decoder()},
             {rfb::ENCODING_RRE, make_rre_decoder()},
             {rfb::ENCODING_HEXTILE, make_hextile_decoder()},
             {rfb::ENCODING_ZRLE, make_zrle_decoder()},
             {rfb::ENCODING_TIGHT, make_tight_decoder()}} {}

rect_decoder *decoder_set::find(int32_t encoding) const {
    for (const entry &e : table_)
        if (e.encoding == encoding) return e.decoder.get();
    return nullptr;
}

void decoder_set::reset() {
    for (entry &e : table_) e.decoder->reset();
}

bool decoder_set::holds_resources() const {
    for (const entry &e : table_)
        if (e.decoder->holds_resources()) return true;
    return false;
}

void decoder_set::release() {
    for (entry &e : table_) e.decoder->release();
}
