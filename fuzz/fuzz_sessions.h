// One run of each fuzz target on one input, shared by the libFuzzer entry points and by the
// regression test that replays stored inputs. Every run drives the real code over a loopback TCP
// connection: a client handle connecting to a local listener that plays the input as the server,
// or a raw connection to the library's test server that plays the input as the client.
//
// Each run returns "" when every check held, else a description of the fault. Memory errors are
// left to the sanitizers the code is built with.
#ifndef VNCDRIVE_FUZZ_SESSIONS_H
#define VNCDRIVE_FUZZ_SESSIONS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "loopback_pipe.h"

namespace vfuzz {

// Input layouts.
//   client_stream: width (u16 BE), height (u16 BE), then the server's bytes after ServerInit.
//   handshake:     flags byte (bit 0: the client has a password), then every server byte from the
//                  greeting on.
//   zrle_rects:    width (u16 BE), height (u16 BE), then rectangles, each x, y, w, h (u16 BE),
//                  a tile-data length (u16 BE) and that many bytes of uncompressed ZRLE tile data;
//                  the driver compresses them on one zlib stream and sends one FramebufferUpdate.
//   server_messages: mode byte (modulo 4 it picks test-server mode 0, 1, 2 or 4), then the
//                  client-to-server bytes after the handshake.
std::string run_client_stream(const uint8_t *data, size_t n);
std::string run_handshake(const uint8_t *data, size_t n);
std::string run_zrle_rects(const uint8_t *data, size_t n);
std::string run_server_messages(const uint8_t *data, size_t n);

// The password a handshake input's client uses when its flag asks for one.
constexpr const char *HANDSHAKE_PASSWORD = "fuzzpass";

// A complete RFB 3.8 server handshake (security None) ending in a ServerInit of w x h.
Bytes server_handshake(uint16_t w, uint16_t h);

// The FramebufferUpdate that run_zrle_rects sends for the part of its input after the size.
Bytes zrle_update_from_input(const uint8_t *data, size_t n);

}  // namespace vfuzz

#endif
