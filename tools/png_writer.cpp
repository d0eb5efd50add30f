/*
 * Copies part of a framebuffer into packed RGB bytes and writes such an image as a PNG file or to
 * standard output. copy_region does no bounds checks and leaves them to its caller, while
 * write_png refuses empty images and returns its errors as text.
 */
#include "png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tool {

rgb_image copy_region(const uint32_t *pixels, int stride, int x, int y, int w, int h) {
    rgb_image image;
    image.width = w;
    image.height = h;
    image.rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    uint8_t *out = image.rgb.data();
    for (int row = 0; row < h; ++row) {
        // stride counts bytes but the pointer steps in 4-byte pixels: a stride of 3200 moves it
        // 800 pixels per row.
        const uint32_t *src = pixels + static_cast<ptrdiff_t>(y + row) * (stride / 4) + x;
        for (int col = 0; col < w; ++col) {
            uint32_t p = src[col];
            *out++ = static_cast<uint8_t>(p >> 16);
            *out++ = static_cast<uint8_t>(p >> 8);
            *out++ = static_cast<uint8_t>(p);
        }
    }
    return image;
}

bool write_png(const std::string &path, const rgb_image &image, std::string &error) {
    if (image.width <= 0 || image.height <= 0) {
        error = "cannot write an empty image";
        return false;
    }
    // The simplified interface reports failures through the struct, without longjmp across C++.
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    const png_int_32 row_stride = image.width * 3;
    int ok = 0;
    if (path == "-") {
        ok = png_image_write_to_stdio(&png, stdout, 0, image.rgb.data(), row_stride, nullptr);
        // Flushing here brings out write errors that would otherwise stay hidden in stdio's
        // buffer.
        ok = ok && std::fflush(stdout) == 0;
    } else {
        ok = png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), row_stride, nullptr);
    }
    // libpng may fail without leaving a message; the text for errno stands in then.
    if (!ok) {
        error = "cannot write PNG " + (path == "-" ? std::string("to standard output") : path) +
                ": " + (png.message[0] != '\0' ? png.message : std::strerror(errno));
    }
    png_image_free(&png);
    return ok != 0;
}

}  // namespace tool
