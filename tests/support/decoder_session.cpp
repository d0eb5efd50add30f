/*
 * Plays updates to a live client and judges them by what comes back. The constructor gets the
 * handshake and the client's first update request out of the way, so the request count then serves
 * as the acknowledgement: a rise after a send means the update was applied. Pixels and error text
 * are read under the client's own locks, since its worker runs meanwhile.
 */
#include "decoder_session.h"

#include <mutex>

#include "client/client.h"
#include "test_util.h"

namespace vt {

DecoderSession::DecoderSession(uint16_t width, uint16_t height, int32_t features) {
    Handshake hs;
    hs.width = width;
    hs.height = height;
    script_handshake(peer_, hs);
    peer_.start();
    client_ = make_client();
    ready_ = client_ != nullptr && vnc_set_features(client_.get(), features) == 0 &&
             connect_client(client_.get(), peer_) == 0 &&
             peer_.wait_for_count(rfb::UPDATE_REQUEST, 1);
}

// The client goes first, while the peer it is connected to is still running.
DecoderSession::~DecoderSession() {
    client_.reset();
    peer_.stop();
}

void DecoderSession::send(const Bytes &bytes) {
    peer_.send(bytes, true);
}

bool DecoderSession::apply(const Bytes &update, int timeout_ms) {
    // Counted before sending: a quick client could ask again before a later count, and that
    // request would be missed.
    const size_t before = peer_.count(rfb::UPDATE_REQUEST);
    send(update);
    wait_until(
        [&] { return peer_.count(rfb::UPDATE_REQUEST) > before || status() == VNC_STATUS_ERROR; },
        timeout_ms);
    return peer_.count(rfb::UPDATE_REQUEST) > before;
}

bool DecoderSession::paint(const Picture &pic) {
    bool ok = apply(UpdateBuilder()
                        .rect(0, 0, static_cast<uint16_t>(pic.w), static_cast<uint16_t>(pic.h),
                              ENC_RAW, raw_payload(pic))
                        .bytes());
    // Takes the dirty rectangle this paint left, so a later check sees just what its own update
    // touched.
    int x, y, w, h;
    vnc_get_dirty_rect(client_.get(), &x, &y, &w, &h);
    return ok;
}

bool DecoderSession::wait_error(int timeout_ms) const {
    return wait_until([&] { return status() == VNC_STATUS_ERROR; }, timeout_ms);
}

std::string DecoderSession::error() const {
    std::lock_guard<std::mutex> guard(client_->errors.lock);
    return client_->errors.text;
}

Picture DecoderSession::framebuffer() const {
    uint32_t *px = nullptr;
    int stride = 0, w = 0, h = 0;
    Picture out;
    if (vnc_lock_framebuffer(client_.get(), &px, &stride, &w, &h) == 0) {
        out = Picture(w, h);
        // stride is in bytes and px counts 4-byte pixels: a stride of 2560 steps 640 pixels per
        // row.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out.set(x, y, px[static_cast<size_t>(y) * (stride / 4) + x]);
    }
    vnc_unlock_framebuffer(client_.get());
    return out;
}

std::vector<rfb::UpdateRequest> DecoderSession::requests() const {
    std::vector<rfb::UpdateRequest> out;
    for (const auto &m : peer_.messages_of(rfb::UPDATE_REQUEST))
        out.push_back(rfb::update_request(m.bytes));
    return out;
}

}  // namespace vt
