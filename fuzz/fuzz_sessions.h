// One run of each whole-client fuzz target on one input, shared by the libFuzzer entry points and
// by the regression test that replays stored inputs (the decoder targets are in decoder_runs.h).
// The handshake and server_messages runs drive the real code over a loopback TCP connection: a
// client handle connecting to a local listener that plays the input as the server, or a raw
// connection to the library's test server that plays the input as the client. client_stream runs
// the receive worker on a handle whose stream reads the input from memory, with no socket.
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
//   server_messages: mode byte (modulo 4 it picks test-server mode 0, 1, 2 or 4), then the
//                  client-to-server bytes after the handshake.
std::string run_client_stream(const uint8_t *data, size_t n);
//   client_extensions: as client_stream, with the scancode and screen-layout extensions announced
//                  (QEMU Extended Key Event and ExtendedDesktopSize pseudo-rectangles taken).
std::string run_client_extensions(const uint8_t *data, size_t n);
std::string run_handshake(const uint8_t *data, size_t n);
std::string run_server_messages(const uint8_t *data, size_t n);

// The password a handshake input's client uses when its flag asks for one.
constexpr const char *HANDSHAKE_PASSWORD = "fuzzpass";

}  // namespace vfuzz

#endif
