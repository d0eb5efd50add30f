// A recorded RFB session (.rfbrec): the ServerInit fields and every FramebufferUpdate, with each
// rectangle located by walking its encoding, so that bounds can be timed on the same bytes.
#ifndef VNCDRIVE_BENCH_RECORDING_H
#define VNCDRIVE_BENCH_RECORDING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rfb/protocol.h"

struct rec_rect {
    uint16_t x, y, w, h;
    int32_t encoding;
    size_t payload_offset;  // into recording::wire
    size_t payload_len;
};

struct recording {
    std::string name;  // file name without directory
    uint16_t width = 0, height = 0;
    uint8_t pixel_format[16] = {};
    std::string desktop_name;
    // Every FramebufferUpdate message back to back, exactly as the server sends them.
    std::vector<uint8_t> wire;
    size_t updates = 0;
    std::vector<rec_rect> rects;  // in stream order, DesktopSize included
    uint64_t pixels = 0;          // area of every rectangle but DesktopSize
    uint32_t max_pixels = 0;      // largest framebuffer the stream asks for
    std::string reference_sha256;
};

// Loads path (and path + ".sha256"). On failure returns false with a reason in *error.
bool load_recording(const std::string &path, recording *rec, std::string *error);

// The bytes a server sends before the first update: ProtocolVersion is separate; this is the
// ServerInit message (size, pixel format, name).
std::vector<uint8_t> server_init_message(const recording &rec);

// A whole .rfbrec file: the header (size, the 16 bytes of pixel_format, the desktop's name) and
// each update after its length, as load_recording reads it.
std::vector<uint8_t> rfbrec_bytes(uint16_t width, uint16_t height, const uint8_t *pixel_format,
                                  const std::string &desktop_name,
                                  const std::vector<std::vector<uint8_t>> &updates);

#endif
