// The library's client as the interop tests use it: a handle that is always destroyed, and the
// wait until its framebuffer shows exactly what the real display shows.
#ifndef VNCDRIVE_INTEROP_CLIENT_CHECKS_H
#define VNCDRIVE_INTEROP_CLIENT_CHECKS_H

#include <algorithm>
#include <memory>
#include <string>

#include "peer_process.h"
#include "screen_image.h"
#include "vnc_client.h"
#include "x_peers.h"

namespace interop {

struct ClientDeleter {
    void operator()(vnc_client *c) const { vnc_destroy(c); }
};
using ClientPtr = std::unique_ptr<vnc_client, ClientDeleter>;

inline ClientPtr new_client() {
    return ClientPtr(vnc_create());
}

// Waits until the client's picture equals the display's own pixels (read with xwd) and returns
// "", or returns the last difference seen when timeout_ms passes. A capture is taken again
// whenever the client has not caught up with it for a while, so a display that is still settling
// is compared once it is still.
inline std::string wait_for_same_picture(XPeer &peer, vnc_client *client, int timeout_ms = 15000) {
    auto deadline = deadline_in(timeout_ms);
    std::string diff = "no capture of the display";
    do {
        Image want = peer.capture();
        if (want.empty()) {
            diff = "xwd gave no picture";
            sleep_ms(50);
            continue;
        }
        auto recapture = deadline_in(std::min(1500, ms_left(deadline)));
        do {
            diff = picture_difference(client_picture(client), want);
            if (diff.empty()) return "";
            sleep_ms(20);
        } while (ms_left(recapture) > 0);
    } while (ms_left(deadline) > 0);
    return diff;
}

// Polls pred until it holds or timeout_ms passes.
template <typename Pred>
bool eventually(Pred pred, int timeout_ms = 10000) {
    auto deadline = deadline_in(timeout_ms);
    while (!pred()) {
        if (ms_left(deadline) == 0) return pred();
        sleep_ms(10);
    }
    return true;
}

}  // namespace interop

#endif
