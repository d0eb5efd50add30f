// PNG input, for the pictures that wait-image looks for.
#ifndef VNCDRIVE_TOOL_PNG_READER_H
#define VNCDRIVE_TOOL_PNG_READER_H

#include <string>

#include "png_writer.h"

namespace tool {

// Reads any PNG as 8-bit RGB (transparency is composed onto black). False with a message.
bool read_png(const std::string &path, rgb_image &image, std::string &error);

}  // namespace tool

#endif
