// The benchmark's tables: one row per recording, the client against the bound its encoding is
// held to.
#ifndef VNCDRIVE_BENCH_TABLE_H
#define VNCDRIVE_BENCH_TABLE_H

#include <cstdint>
#include <vector>

#include "recording.h"

struct row_sample {
    uint64_t client_wall_ns = 0, client_cpu_ns = 0, client_connect_ns = 0;
    uint64_t recv_ns = 0, paint_ns = 0, inflate_ns = 0;  // inflate_ns 0: no ZRLE in the stream
    // Tight's bounds: its zlib data inflated on four bare streams, its JPEG images decoded by
    // bare TurboJPEG (0: none in the stream).
    uint64_t tight_inflate_ns = 0, jpeg_ns = 0;
    uint64_t rss_base_kb = 0, rss_peak_kb = 0;
    uint64_t server_cpu_ns = 0;
    bool hash_ok = false;
    // ZRLE recordings: the bare inflates of ISA-L (0 without it; with and without its Adler-32),
    // the client's wall time with each inflate implementation (0: not run), and with the build's
    // inflate drawing on the worker thread instead of a thread of its own.
    uint64_t inflate_isal_ns = 0, inflate_isal_adler_ns = 0;
    uint64_t client_zlib_ns = 0, client_isal_ns = 0, client_one_thread_ns = 0;
    // The ISA-L floors under the client (inflate_floor.h): received then inflated, and with the
    // output read on another thread (0: not measured, as without ISA-L or ZRLE).
    uint64_t floor_recv_isal_ns = 0, floor_hand_over_ns = 0;
    // Of client_isal_ns, the time inside inflate calls, and the rest of it.
    uint64_t client_isal_inflate_ns = 0, client_isal_rest_ns = 0;
};

enum class bound_kind { recv, inflate, recv_paint, tight };

struct bound_rule {
    bound_kind kind;
    double target;  // the client's wall time may be at most target times the bound
    const char *label;
};

// ZRLE streams are held to inflate, Tight ones to inflate + JPEG decode, pure Raw to the recv
// loop, the rest to recv + paint.
bound_rule rule_for(const recording &rec);
uint64_t bound_ns(const bound_rule &rule, const row_sample &s);

void print_table(const std::vector<recording> &recs, const std::vector<row_sample> &run);
void print_median_table(const std::vector<recording> &recs,
                        const std::vector<std::vector<row_sample>> &samples);
// The ZRLE recordings' client with each inflate implementation against both bare inflates, then
// the ISA-L client against the floors under it; one sample (samples of one row each) or the
// medians of several.
void print_inflate_table(const std::vector<recording> &recs,
                         const std::vector<std::vector<row_sample>> &samples);

#endif
