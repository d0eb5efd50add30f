/*
 * Loads a PNG file into an rgb_image through libpng's simplified interface: the header gives the
 * size, the buffer is allocated to match, and a second call decodes into it. Use image only when
 * the result is true.
 */
#include "png_reader.h"

#include <png.h>

#include <cstring>

namespace tool {

bool read_png(const std::string &path, rgb_image &image, std::string &error) {
    // The simplified interface reports failures through the struct, without longjmp across C++.
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        error = "cannot read PNG " + path + ": " + png.message;
        return false;
    }
    // Has to precede PNG_IMAGE_SIZE, which derives the bytes per pixel from it.
    png.format = PNG_FORMAT_RGB;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.rgb.assign(PNG_IMAGE_SIZE(png), 0);
    const png_color black = {0, 0, 0};
    if (!png_image_finish_read(&png, &black, image.rgb.data(), 0, nullptr)) {
        error = "cannot read PNG " + path + ": " + png.message;
        png_image_free(&png);
        return false;
    }
    return true;
}

}  // namespace tool
