// The screen layout a server reports with ExtendedDesktopSize, and the client's resize requests
// waiting for their answers.
#ifndef VNCDRIVE_CLIENT_DESKTOP_LAYOUT_H
#define VNCDRIVE_CLIENT_DESKTOP_LAYOUT_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "net/in_stream.h"
#include "vnc_client.h"

#define VNC_INTERNAL __attribute__((visibility("hidden")))

// The most screens a layout can hold: its count is one byte.
constexpr int VNC_MAX_SCREENS = 255;

struct desktop_layout {
    // A leaf lock: nothing else is taken while it is held.
    std::mutex lock;
    std::condition_variable answered;
    vnc_screen screens[VNC_MAX_SCREENS] = {};
    int32_t count = 0;
    // Requests sent and answers received on this connection: the server answers every request,
    // in order, so the n-th answer (x = 1) belongs to the n-th request, also after an earlier
    // one gave up waiting.
    uint64_t requests = 0;
    uint64_t answers = 0;
    int32_t last_status = 0;
    // Counts the connections, so that a request never takes a later connection's answer.
    uint64_t generation = 0;
    // Held by the one request in progress.
    std::timed_mutex request_lock;
};

// One ExtendedDesktopSize rectangle: x the reason, y the status, w x h the size, then the screens.
struct layout_update {
    uint16_t reason, status, width, height;
    int32_t count = 0;
    vnc_screen screens[VNC_MAX_SCREENS];
};

constexpr uint16_t LAYOUT_REASON_CLIENT = 1;  // the answer to this client's request

enum class layout_read { ok, lost, invalid };

// Reads the payload of the rectangle whose header gave reason, status and size; a layout that
// describes the framebuffer (all but a refused request's answer, whose fields mean nothing) must
// hold at least one screen, each inside width x height.
VNC_INTERNAL layout_read read_layout(vnc_in_stream *in, uint16_t reason, uint16_t status,
                                     uint16_t width, uint16_t height, layout_update &out);
// Whether the rectangle's size and screens are the framebuffer's from now on.
inline bool layout_applies(const layout_update &u) {
    return u.reason != LAYOUT_REASON_CLIENT || u.status == VNC_RESIZE_OK;
}
// Forgets the layout and the requests of the previous connection.
VNC_INTERNAL void layout_reset(desktop_layout &l);
// Records an applied layout, and an answer to a request; wakes the waiting request.
VNC_INTERNAL void layout_record(desktop_layout &l, const layout_update &u);
// The SetDesktopSize message for width x height from the current layout fitted to it: its length
// (at most SET_DESKTOP_SIZE_HEADER_SIZE + 255 * SCREEN_SIZE bytes).
VNC_INTERNAL size_t make_resize_request(const vnc_screen *screens, int count, uint16_t width,
                                        uint16_t height, uint8_t *msg);

#endif
