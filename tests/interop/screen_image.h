// Pictures of a screen as 0x00RRGGBB pixels: read from `xwd -root` dumps, written as XWD files
// for `xwud` to show, copied from a client's framebuffer, and compared.
#ifndef VNCDRIVE_INTEROP_SCREEN_IMAGE_H
#define VNCDRIVE_INTEROP_SCREEN_IMAGE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vnc_client.h"

namespace interop {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB, row after row

    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    bool empty() const { return width == 0 || height == 0; }
};

// Smooth colour ramps across a w x h picture (w, h at least 2): content no palette holds.
inline Image gradient_image(int w, int h) {
    Image img{w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.pixels[static_cast<size_t>(y) * w + x] =
                static_cast<uint32_t>(x * 255 / (w - 1)) << 16 |
                static_cast<uint32_t>(y * 255 / (h - 1)) << 8 |
                static_cast<uint32_t>(255 - (x + y) * 255 / (w + h - 2));
    return img;
}

namespace detail {
inline uint32_t be32(const std::string &b, size_t off) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[off])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[off + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[off + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[off + 3]));
}
inline void put_be32(std::string &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
// The 8-bit value of the colour channel that mask selects.
inline uint32_t channel(uint32_t pixel, uint32_t mask) {
    if (mask == 0) return 0;
    int shift = __builtin_ctz(mask);
    uint32_t max = mask >> shift;
    return ((pixel & mask) >> shift) * 255 / max;
}
}  // namespace detail

// Decodes a true-colour ZPixmap XWD dump (file version 7). An empty Image when it is anything
// else. The pixel size comes from bytes_per_line, not only bits_per_pixel: the dump of a 24-bit
// Xvnc screen says 24 bits per pixel while every row holds 4 bytes per pixel.
inline Image parse_xwd(const std::string &b) {
    using detail::be32;
    Image img;
    if (b.size() < 100) return img;
    uint32_t header_size = be32(b, 0), version = be32(b, 4), format = be32(b, 8);
    uint32_t width = be32(b, 16), height = be32(b, 20), byte_order = be32(b, 28);
    uint32_t bits_per_pixel = be32(b, 44), bytes_per_line = be32(b, 48), visual_class = be32(b, 52);
    uint32_t red_mask = be32(b, 56), green_mask = be32(b, 60), blue_mask = be32(b, 64);
    uint32_t ncolors = be32(b, 76);
    // TrueColor (4) or DirectColor (5) visuals only: no colour map to apply.
    if (version != 7 || format != 2 || (visual_class != 4 && visual_class != 5)) return img;
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return img;
    uint32_t bytes_pp = bits_per_pixel / 8;
    if (bits_per_pixel == 24 && bytes_per_line >= width * 4) bytes_pp = 4;
    if (bytes_pp < 2 || bytes_pp > 4 || bytes_per_line < width * bytes_pp) return img;
    uint64_t data = static_cast<uint64_t>(header_size) + static_cast<uint64_t>(ncolors) * 12;
    if (data + static_cast<uint64_t>(bytes_per_line) * height > b.size()) return img;

    img.width = static_cast<int>(width);
    img.height = static_cast<int>(height);
    img.pixels.resize(static_cast<size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            size_t off = data + static_cast<size_t>(y) * bytes_per_line + x * bytes_pp;
            uint32_t v = 0;
            for (uint32_t i = 0; i < bytes_pp; ++i) {
                uint32_t byte = static_cast<uint8_t>(b[off + i]);
                v |= byte_order == 0 ? byte << (8 * i) : byte << (8 * (bytes_pp - 1 - i));
            }
            img.pixels[static_cast<size_t>(y) * width + x] = detail::channel(v, red_mask) << 16 |
                                                             detail::channel(v, green_mask) << 8 |
                                                             detail::channel(v, blue_mask);
        }
    }
    return img;
}

// A 24-bit true-colour XWD file of img, for xwud to show in a window of that name.
inline std::string make_xwd(const Image &img, const std::string &name) {
    std::string b;
    uint32_t w = static_cast<uint32_t>(img.width), h = static_cast<uint32_t>(img.height);
    uint32_t fields[25] = {static_cast<uint32_t>(100 + name.size() + 1),
                           7,  // file version
                           2,  // ZPixmap
                           24,
                           w,
                           h,
                           0,
                           0,  // LSBFirst
                           32,
                           0,
                           32,
                           32,  // bits per pixel
                           w * 4,
                           4,  // TrueColor
                           0xFF0000,
                           0xFF00,
                           0xFF,
                           8,
                           256,
                           0,  // no colour map entries
                           w,
                           h,
                           0,
                           0,
                           0};
    for (uint32_t f : fields) detail::put_be32(b, f);
    b += name;
    b.push_back('\0');
    for (uint32_t p : img.pixels)
        for (int s = 0; s < 32; s += 8) b.push_back(static_cast<char>(p >> s));
    return b;
}

// The client's framebuffer, top byte dropped.
inline Image client_picture(vnc_client *client) {
    Image img;
    uint32_t *pixels = nullptr;
    int stride = 0, w = 0, h = 0;
    if (vnc_lock_framebuffer(client, &pixels, &stride, &w, &h) == 0 && pixels && w > 0 && h > 0) {
        img.width = w;
        img.height = h;
        img.pixels.resize(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            const uint32_t *row = reinterpret_cast<const uint32_t *>(
                reinterpret_cast<const uint8_t *>(pixels) + static_cast<size_t>(y) * stride);
            for (int x = 0; x < w; ++x)
                img.pixels[static_cast<size_t>(y) * w + x] = row[x] & 0xFFFFFFu;
        }
    }
    vnc_unlock_framebuffer(client);
    return img;
}

// "" when the pictures are equal, else what differs (size, count and first differing pixel).
inline std::string picture_difference(const Image &got, const Image &want) {
    char msg[200];
    if (got.width != want.width || got.height != want.height) {
        std::snprintf(msg, sizeof msg, "size %dx%d, expected %dx%d", got.width, got.height,
                      want.width, want.height);
        return msg;
    }
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < got.pixels.size(); ++i)
        if (got.pixels[i] != want.pixels[i] && differing++ == 0) first = i;
    if (differing == 0) return "";
    std::snprintf(msg, sizeof msg,
                  "%zu of %zu pixels differ; first at (%d,%d): 0x%06x, expected 0x%06x", differing,
                  got.pixels.size(), static_cast<int>(first % got.width),
                  static_cast<int>(first / got.width), got.pixels[first], want.pixels[first]);
    return msg;
}

}  // namespace interop

#endif
