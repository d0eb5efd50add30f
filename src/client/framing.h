// What the worker's message handlers share: how handling one message ends, and the endings of a
// connection. Only the worker's files use it.
#ifndef VNCDRIVE_CLIENT_FRAMING_H
#define VNCDRIVE_CLIENT_FRAMING_H

#include <cstdint>

#include "decoders/decoder.h"

#define VNC_INTERNAL __attribute__((visibility("hidden")))

struct vnc_client;

constexpr const char *LOST = "Connection lost during framebuffer update";

// What handling one message left the worker to do.
enum class next_step { go_on, stop, ended };

// The common tail of every ending: nothing more is read or sent on this connection, and what was
// sent before still reaches the server.
VNC_INTERNAL next_step finish_ending(vnc_client *c);
// Ends the connection with text, unless another thread is ending it already (then the worker only
// stops).
VNC_INTERNAL next_step end_connection(vnc_client *c, const char *text);

// A FramebufferUpdate is done (all of it drawn): what vnc_sync and the waits for updates see.
VNC_INTERNAL void publish_update_end(vnc_client *c, uint64_t end_of_start);

// ServerCutText after its type byte, in both forms (clipboard_receive.cpp).
VNC_INTERNAL next_step handle_cut_text(vnc_client *c);

// Whether an encoding number is a pseudo-encoding the framing handles itself (no pixels drawn by
// a decoder), and its handler: the rectangle header is read, its payload is not.
VNC_INTERNAL bool is_pseudo_rect(int32_t encoding);
VNC_INTERNAL next_step apply_pseudo_rect(vnc_client *c, const rect_area &r, int32_t encoding);

#endif
