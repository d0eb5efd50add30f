// One real client connected to a scripted peer, for the tests of what the framing does with
// rectangles (bounds, failure texts, desktop sizes): the peer does the handshake to the given
// desktop size, then plays whatever updates the test hands it, and the test reads the outcome back
// (the client's next request, its status and text, its framebuffer). How the decoders themselves
// draw is tested from memory (rect_decode.h).
#ifndef VNCDRIVE_TEST_DECODER_SESSION_H
#define VNCDRIVE_TEST_DECODER_SESSION_H

#include <cstdint>
#include <string>
#include <vector>

#include "encoders.h"
#include "scripted_peer.h"

namespace vt {

class DecoderSession {
   public:
    // features: what the client announces (vnc_set_features), none by default.
    DecoderSession(uint16_t width, uint16_t height, int32_t features = 0);
    ~DecoderSession();
    DecoderSession(const DecoderSession &) = delete;
    DecoderSession &operator=(const DecoderSession &) = delete;

    // Connected, and the client's first (full) request has arrived.
    bool ready() const { return ready_; }
    vnc_client *client() const { return client_.get(); }
    ScriptedPeer &peer() { return peer_; }

    // Sends server bytes without waiting.
    void send(const Bytes &bytes);
    // Sends one FramebufferUpdate and waits for its outcome: true when the client applied it (it
    // asked for the next update), false when the connection ended in VNC_STATUS_ERROR or nothing
    // happened within timeout_ms.
    bool apply(const Bytes &update, int timeout_ms = 8000);
    // Paints the whole framebuffer with a Raw update (and takes the dirty rectangle it leaves).
    bool paint(const Picture &pic);
    // Waits until the worker has ended the connection with an error.
    bool wait_error(int timeout_ms = 8000) const;

    int32_t status() const { return vnc_get_status(client_.get()); }
    // The client's own last-error text.
    std::string error() const;
    // A copy of the framebuffer (empty picture when there is none).
    Picture framebuffer() const;
    // The FramebufferUpdateRequests received so far, in order.
    std::vector<rfb::UpdateRequest> requests() const;

   private:
    ScriptedPeer peer_;
    ClientPtr client_;
    bool ready_ = false;
};

}  // namespace vt

#endif
