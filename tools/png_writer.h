// PNG output of framebuffer pixels.
#ifndef VNCDRIVE_TOOL_PNG_WRITER_H
#define VNCDRIVE_TOOL_PNG_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// An image in 8-bit RGB, row after row, width * 3 bytes per row.
struct rgb_image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Copies the w x h area at (x, y) of framebuffer pixels (0xXXRRGGBB, stride bytes per row). The
// caller makes sure that the area lies inside the framebuffer.
rgb_image copy_region(const uint32_t *pixels, int stride, int x, int y, int w, int h);

// Writes the image as an RGB PNG to path, or to standard output when path is "-".
bool write_png(const std::string &path, const rgb_image &image, std::string &error);

}  // namespace tool

#endif
