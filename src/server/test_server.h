// Internal interface of the loopback test server: the input event recorder and the split between
// the server's lifecycle/handshake and its per-connection message loop.
#ifndef VNCDRIVE_MOCK_INTERNAL_H
#define VNCDRIVE_MOCK_INTERNAL_H

#include <cstdint>

#define MOCK_INTERNAL __attribute__((visibility("hidden")))

constexpr uint32_t MOCK_EV_KEY = 0;
constexpr uint32_t MOCK_EV_PTR = 1;

// Capacity of the event ring: the newest events are kept, older ones dropped.
constexpr int MOCK_EV_RING_SIZE = 256;

// One recorded KeyEvent or PointerEvent; fields that do not belong to the kind are 0.
struct mock_event {
    uint32_t kind;    // MOCK_EV_KEY or MOCK_EV_PTR
    uint32_t keysym;  // key events
    int32_t down;     // key events: the down-flag byte as received
    int32_t x;        // pointer events
    int32_t y;        // pointer events
    int32_t buttons;  // pointer events: the button mask
};

// Copies one event into the ring. Called by the server thread only.
MOCK_INTERNAL void mock_ev_record(const mock_event *ev);
// Empties the ring back to its state at load. Called by start while no server thread runs, so
// no record overlaps it; an export may, both take the ring's lock.
MOCK_INTERNAL void mock_ev_reset();

// True while the server is to keep serving; the message loop polls it between waits.
MOCK_INTERNAL bool mock_server_should_run();

// Serves one connection after its ServerInit, until it is to be dropped; the caller closes fd.
MOCK_INTERNAL void mock_serve_messages(int fd, int conn_mode);

#endif
