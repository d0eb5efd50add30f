// Times the real client on a replayed recording. The client runs in a child process of its own
// (this program again, with --client-child), so that its CPU time and peak memory are its own and
// not mixed with the recordings and bound buffers that this process holds.
#ifndef VNCDRIVE_BENCH_CLIENT_RUN_H
#define VNCDRIVE_BENCH_CLIENT_RUN_H

#include <cstdint>
#include <string>

#include "recording.h"

struct client_result {
    bool ok = false;
    std::string error;
    uint64_t wall_ns = 0;      // vnc_connect until the status leaves CONNECTED
    uint64_t cpu_ns = 0;       // the client's CPU over that span, the waiting thread excluded
    uint64_t connect_ns = 0;   // of wall_ns, the part spent in vnc_connect (the handshake)
    uint64_t inflate_ns = 0;   // of wall_ns, the time ZRLE rectangles spent inside inflate
    uint64_t rss_base_kb = 0;  // child's resident set before vnc_connect
    uint64_t rss_peak_kb = 0;  // child's peak resident set up to the end of the worker
    int width = 0, height = 0;
    std::string sha256;  // of the final framebuffer, bytes B, G, R, 0
    int status = 0;
    std::string last_error;
    uint64_t server_cpu_ns = 0;
};

// Serves rec on loopback and runs one client child against it; inflate, when not negative, is
// the inflate implementation (an inflate_kind) the child's ZRLE decoder uses instead of the
// build's default, and draw_apart, when not negative, whether ZRLE is drawn on a thread of its
// own (1) or on the worker (0) instead of the default.
client_result run_client(const recording &rec, int inflate = -1, int draw_apart = -1);

// Body of the child: connects to 127.0.0.1:port with the given VNC_FEATURE_* set, waits for the
// worker to end, prints one result line on stdout. Returns the process exit code.
int client_child_main(int port, int inflate, int32_t features, int draw_apart);

#endif
