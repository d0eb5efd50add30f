// The implementations behind make_inflate_stream, one file each.
#ifndef VNCDRIVE_DECODERS_INFLATE_IMPL_H
#define VNCDRIVE_DECODERS_INFLATE_IMPL_H

#include <memory>

#include "decoders/inflate_stream.h"

VNC_INFLATE_API std::unique_ptr<inflate_stream> make_zlib_inflate();
#if VNCDRIVE_HAVE_ISAL
VNC_INFLATE_API std::unique_ptr<inflate_stream> make_isal_inflate();
#endif

#endif
