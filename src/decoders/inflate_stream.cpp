/*
 * Picks the inflate implementation: VNCDRIVE_HAVE_ISAL fixes the default at build time, and
 * inflate_choice starts from it but can change at run time.
 */
#include "decoders/inflate_stream.h"

#include "decoders/inflate_impl.h"

#if VNCDRIVE_HAVE_ISAL
constexpr inflate_kind BUILD_DEFAULT = inflate_kind::isal;
#else
constexpr inflate_kind BUILD_DEFAULT = inflate_kind::zlib;
#endif

std::atomic<int> inflate_choice{static_cast<int>(BUILD_DEFAULT)};

inflate_kind inflate_build_default() {
    return BUILD_DEFAULT;
}

bool inflate_available(inflate_kind kind) {
    // The macro is used outside #if here, so it must be defined, as 0, even without ISA-L.
    return kind == inflate_kind::zlib || (VNCDRIVE_HAVE_ISAL && kind == inflate_kind::isal);
}

std::unique_ptr<inflate_stream> make_inflate_stream(inflate_kind kind) {
    switch (kind) {
        case inflate_kind::zlib:
            return make_zlib_inflate();
        case inflate_kind::isal:
#if VNCDRIVE_HAVE_ISAL
            return make_isal_inflate();
#else
            break;
#endif
    }
    return nullptr;
}
