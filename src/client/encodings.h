// The SetEncodings list a connection announces: the base encodings in order of preference, then
// the pseudo-encodings of the extensions its features enable.
#ifndef VNCDRIVE_CLIENT_ENCODINGS_H
#define VNCDRIVE_CLIENT_ENCODINGS_H

#include <cstddef>
#include <cstdint>

#define VNC_INTERNAL __attribute__((visibility("hidden")))

constexpr size_t MAX_CLIENT_ENCODINGS = 32;

// Writes the list for the given VNC_FEATURE_* set into out and returns its length. With Tight,
// compress_level and jpeg_quality (0..9, -1: none) add their pseudo-encodings; the quality only
// with Tight JPEG.
VNC_INTERNAL size_t client_encodings(int32_t features, int32_t out[MAX_CLIENT_ENCODINGS],
                                     int32_t compress_level = -1, int32_t jpeg_quality = -1);

#endif
