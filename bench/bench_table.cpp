/*
 * Turns raw benchmark samples into aligned text tables on standard output. The encodings found in
 * a recording choose a bound rule, the rule picks which measured times form the bound, and the
 * client's wall and CPU times are divided by it. The main table takes one run or the medians of
 * several, and both go through the same row printer. The ZRLE tables bypass that path and work on
 * the raw sample fields. Recordings and samples are matched by index, so both vectors must keep
 * the same order.
 */
#include "bench_table.h"

#include <algorithm>
#include <cstdio>

namespace {

double ms(uint64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

// Works on its own copy because sorting reorders it, and needs at least one value. An even count
// gives the mean of the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One table row of already reduced figures.
struct row_figures {
    double wall_ms, cpu_ms, connect_ms, recv_ms, paint_ms, inflate_ms, jpeg_ms, bound_ms,
        wall_ratio, cpu_ratio;
    double rss_mb, client_mb, server_cpu_ms;
    bool has_inflate, hash_ok;
};

row_figures figures_of(const recording &rec, const row_sample &s) {
    bound_rule rule = rule_for(rec);
    double b = ms(bound_ns(rule, s));
    // The initialisers are positional and mostly doubles, so their order must follow the fields of
    // row_figures; two swapped entries would still compile. The memory growth subtracts at most
    // the peak itself because the counters are unsigned: a base of 1200 kB with a peak of 1000 kB
    // gives 0 instead of wrapping.
    return {ms(s.client_wall_ns),
            ms(s.client_cpu_ns),
            ms(s.client_connect_ns),
            ms(s.recv_ns),
            ms(s.paint_ns),
            ms(s.inflate_ns + s.tight_inflate_ns),
            ms(s.jpeg_ns),
            b,
            ms(s.client_wall_ns) / b,
            ms(s.client_cpu_ns) / b,
            static_cast<double>(s.rss_peak_kb) / 1024,
            static_cast<double>(s.rss_peak_kb - std::min(s.rss_peak_kb, s.rss_base_kb)) / 1024,
            ms(s.server_cpu_ns),
            s.inflate_ns + s.tight_inflate_ns != 0,
            s.hash_ok};
}

void print_header() {
    // Widths and separators mirror the format in print_row, so a column has to change in both.
    std::printf(
        "%-18s %6s %4s %6s | %8s %8s %6s | %7s %7s %7s %7s | %-10s %8s | %7s %7s %6s | %8s | %6s "
        "%6s | %5s\n",
        "recording", "MB", "upd", "Mpix", "wall_ms", "cpu_ms", "conn", "recv", "paint", "inflate",
        "jpeg", "bound", "bound_ms", "wall/bd", "cpu/bd", "target", "Mpix/s", "RSS_MB", "+cl_MB",
        "hash");
}

void print_row(const recording &rec, const row_figures &f) {
    bound_rule rule = rule_for(rec);
    char inflate[16], jpeg[16];
    // Formatted ahead of the row so that a stream without such data shows a dash of the same
    // width.
    if (f.has_inflate)
        std::snprintf(inflate, sizeof inflate, "%7.1f", f.inflate_ms);
    else
        std::snprintf(inflate, sizeof inflate, "%7s", "-");
    if (f.jpeg_ms > 0)
        std::snprintf(jpeg, sizeof jpeg, "%7.1f", f.jpeg_ms);
    else
        std::snprintf(jpeg, sizeof jpeg, "%7s", "-");
    // The mark after the target flags a wall ratio above it: with target 1.15 and a 100 ms bound,
    // 114 ms passes and 116 ms gets the "!". The CPU ratio is shown but not judged. A million
    // pixels in 10 ms come out as 1e6 / 1e3 / 10 = 100 Mpix/s.
    std::printf(
        "%-18s %6.2f %4zu %6.1f | %8.1f %8.1f %6.1f | %7.1f %7.1f %s %s | %-10s %8.1f | %7.2f "
        "%7.2f %5.2f%s | %8.0f | %6.1f %6.1f | %5s\n",
        rec.name.c_str(), static_cast<double>(rec.wire.size()) / 1e6, rec.updates,
        static_cast<double>(rec.pixels) / 1e6, f.wall_ms, f.cpu_ms, f.connect_ms, f.recv_ms,
        f.paint_ms, inflate, jpeg, rule.label, f.bound_ms, f.wall_ratio, f.cpu_ratio, rule.target,
        f.wall_ratio <= rule.target ? " " : "!", static_cast<double>(rec.pixels) / 1e3 / f.wall_ms,
        f.rss_mb, f.client_mb, f.hash_ok ? "ok" : "BAD");
}

}  // namespace

bound_rule rule_for(const recording &rec) {
    // DesktopSize does not clear only_raw, so a Raw recording with resizes is still held to the
    // recv loop, as is one without rectangles.
    bool zrle = false, tight = false, only_raw = true;
    for (const rec_rect &r : rec.rects) {
        if (r.encoding == rfb::ENCODING_ZRLE) zrle = true;
        if (r.encoding == rfb::ENCODING_TIGHT) tight = true;
        if (r.encoding != rfb::ENCODING_RAW && r.encoding != rfb::ENCODING_DESKTOP_SIZE)
            only_raw = false;
    }
    // The order of these tests matters: a single Tight rectangle decides the rule even beside ZRLE
    // ones, and a single ZRLE rectangle outranks Raw and the remaining encodings.
    if (tight) return {bound_kind::tight, 1.2, "infl+jpeg"};
    if (zrle) return {bound_kind::inflate, 1.15, "inflate"};
    if (only_raw) return {bound_kind::recv, 1.15, "recv"};
    return {bound_kind::recv_paint, 1.5, "recv+paint"};
}

uint64_t bound_ns(const bound_rule &rule, const row_sample &s) {
    switch (rule.kind) {
        case bound_kind::recv:
            return s.recv_ns;
        case bound_kind::inflate:
            return s.inflate_ns;
        case bound_kind::tight:
            return s.tight_inflate_ns + s.jpeg_ns;
        // Leaves the switch for the sum below it; a kind added to the enum without a case here
        // would get that sum too.
        case bound_kind::recv_paint:
            break;
    }
    return s.recv_ns + s.paint_ns;
}

void print_table(const std::vector<recording> &recs, const std::vector<row_sample> &run) {
    print_header();
    for (size_t i = 0; i < recs.size(); ++i) print_row(recs[i], figures_of(recs[i], run[i]));
}

void print_median_table(const std::vector<recording> &recs,
                        const std::vector<std::vector<row_sample>> &samples) {
    print_header();
    for (size_t i = 0; i < recs.size(); ++i) {
        std::vector<row_figures> runs;
        for (const row_sample &s : samples[i]) runs.push_back(figures_of(recs[i], s));
        // Reduces one field at a time, so a printed row can mix runs. Walls of 10, 20, 30 ms over
        // bounds of 10, 10, 30 ms have ratios 1, 2, 1: the row shows wall 20, bound 10 and ratio
        // 1.00.
        auto med = [&](double row_figures::*field) {
            std::vector<double> v;
            for (const row_figures &f : runs) v.push_back(f.*field);
            return median(v);
        };
        // Positional, as in figures_of, and in need of at least one run. Whether there was inflate
        // work is taken from the first run, while the hash must be ok in every run, so one
        // mismatch prints BAD.
        row_figures m{
            med(&row_figures::wall_ms),
            med(&row_figures::cpu_ms),
            med(&row_figures::connect_ms),
            med(&row_figures::recv_ms),
            med(&row_figures::paint_ms),
            med(&row_figures::inflate_ms),
            med(&row_figures::jpeg_ms),
            med(&row_figures::bound_ms),
            med(&row_figures::wall_ratio),
            med(&row_figures::cpu_ratio),
            med(&row_figures::rss_mb),
            med(&row_figures::client_mb),
            med(&row_figures::server_cpu_ms),
            runs[0].has_inflate,
            std::all_of(runs.begin(), runs.end(), [](const row_figures &f) { return f.hash_ok; })};
        print_row(recs[i], m);
    }
}

namespace {

// Medians over one recording's runs; each ratio is taken within a run, then the median of those.
struct run_medians {
    const std::vector<row_sample> &runs;

    double ms_of(uint64_t row_sample::*field) const {
        std::vector<double> v;
        for (const row_sample &s : runs) v.push_back(ms(s.*field));
        return median(v);
    }
    double ratio(uint64_t row_sample::*client, uint64_t row_sample::*bound) const {
        std::vector<double> v;
        // A run with either time at 0 enters as 0.0, which avoids the division but still counts in
        // the median: 1.1, 0.0 and 1.2 give 1.1.
        for (const row_sample &s : runs)
            v.push_back(s.*client && s.*bound ? static_cast<double>(s.*client) / s.*bound : 0.0);
        return median(v);
    }
};

// How a ratio of the client to a bound ranged over the runs, and in how many it met its target:
// a median under the target can hide runs above it.
void print_ratio_spread(const char *name, const std::vector<row_sample> &runs,
                        uint64_t row_sample::*client, uint64_t row_sample::*bound, double target) {
    // Unlike run_medians::ratio, this leaves out runs with a zero on either side, so the count
    // printed covers measured runs. Ratios 1.10, 1.20 and 1.14 against 1.15 read as 1.100 to
    // 1.200, 2 of 3 runs.
    std::vector<double> ratios;
    for (const row_sample &s : runs)
        if (s.*client != 0 && s.*bound != 0)
            ratios.push_back(static_cast<double>(s.*client) / s.*bound);
    if (ratios.empty()) return;
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    const auto met =
        std::count_if(ratios.begin(), ratios.end(), [&](double r) { return r <= target; });
    std::printf(" | %s %.3f to %.3f, %d of %zu runs <= %.2f", name, *low, *high,
                static_cast<int>(met), ratios.size(), target);
}

// The floors of inflate_floor.h: rx+isal (received, then inflated) and +hand (its output also
// read on another thread), each over the bare ISA-L inflate (rx/ib, hand/ib), and the ISA-L client
// over each (isal/rx, isal/hd). Then the client's time in two parts, each over the bare ISA-L
// inflate: inside its inflate calls (inf/ib), which the floors show slowed by where the output
// goes, and the rest (rest/ib): the handshake, receiving, parsing, handing over, waiting for room
// to hand over in, and the drawing left when the stream ends. 0 marks a figure not measured.
void print_floor_table(const std::vector<recording> &recs,
                       const std::vector<std::vector<row_sample>> &samples) {
    bool header = false;
    for (size_t i = 0; i < recs.size(); ++i) {
        // The first sample alone decides whether the floors were measured. The header waits for
        // the first recording that passes, so nothing is printed when none does.
        if (samples[i].empty() || samples[i][0].floor_recv_isal_ns == 0) continue;
        if (!header) {
            std::printf("floor   %-16s | %8s %8s %8s | %9s | %8s %8s %8s %8s | %8s %8s\n",
                        "recording", "isal_ms", "rx+isal", "+hand", "cl_isal", "rx/ib", "hand/ib",
                        "isal/rx", "isal/hd", "inf/ib", "rest/ib");
            header = true;
        }
        const run_medians m{samples[i]};
        std::printf(
            "floor   %-16s | %8.1f %8.1f %8.1f | %9.1f | %8.3f %8.3f %8.3f %8.3f | %8.3f %8.3f\n",
            recs[i].name.c_str(), m.ms_of(&row_sample::inflate_isal_ns),
            m.ms_of(&row_sample::floor_recv_isal_ns), m.ms_of(&row_sample::floor_hand_over_ns),
            m.ms_of(&row_sample::client_isal_ns),
            m.ratio(&row_sample::floor_recv_isal_ns, &row_sample::inflate_isal_ns),
            m.ratio(&row_sample::floor_hand_over_ns, &row_sample::inflate_isal_ns),
            m.ratio(&row_sample::client_isal_ns, &row_sample::floor_recv_isal_ns),
            m.ratio(&row_sample::client_isal_ns, &row_sample::floor_hand_over_ns),
            m.ratio(&row_sample::client_isal_inflate_ns, &row_sample::inflate_isal_ns),
            m.ratio(&row_sample::client_isal_rest_ns, &row_sample::inflate_isal_ns));
    }
}

}  // namespace

void print_inflate_table(const std::vector<recording> &recs,
                         const std::vector<std::vector<row_sample>> &samples) {
    bool header = false;
    for (size_t i = 0; i < recs.size(); ++i) {
        // Tight's zlib time lives in tight_inflate_ns, so a recording with Tight but no ZRLE is
        // skipped here.
        if (samples[i].empty() || samples[i][0].inflate_ns == 0) continue;
        if (!header) {
            std::printf("inflate %-16s | %8s %8s %8s | %9s %9s %9s | %8s %8s %8s %8s\n",
                        "recording", "zlib_ms", "isal_ms", "isal+ad", "cl_isal", "cl_zlib",
                        "cl_1thr", "isal/zb", "isal/ib", "zlib/zb", "1thr/ib");
            // These two targets are repeated as numbers in the spread calls below and must be kept
            // in step with them.
            std::printf("inflate %-16s | %8s %8s %8s | %9s %9s %9s | %8s %8s %8s %8s\n",
                        "(targets)", "", "", "", "", "", "", "<=0.90", "<=1.15", "", "");
            header = true;
        }
        const run_medians m{samples[i]};
        std::printf(
            "inflate %-16s | %8.1f %8.1f %8.1f | %9.1f %9.1f %9.1f | %8.3f %8.3f %8.3f %8.3f\n",
            recs[i].name.c_str(), m.ms_of(&row_sample::inflate_ns),
            m.ms_of(&row_sample::inflate_isal_ns), m.ms_of(&row_sample::inflate_isal_adler_ns),
            m.ms_of(&row_sample::client_isal_ns), m.ms_of(&row_sample::client_zlib_ns),
            m.ms_of(&row_sample::client_one_thread_ns),
            m.ratio(&row_sample::client_isal_ns, &row_sample::inflate_ns),
            m.ratio(&row_sample::client_isal_ns, &row_sample::inflate_isal_ns),
            m.ratio(&row_sample::client_zlib_ns, &row_sample::inflate_ns),
            m.ratio(&row_sample::client_one_thread_ns, &row_sample::inflate_isal_ns));
    }
    // A second pass, so that the spread lines follow the finished table; a single sample has no
    // spread to show.
    for (size_t i = 0; i < recs.size(); ++i) {
        if (samples[i].size() < 2 || samples[i][0].inflate_ns == 0) continue;
        std::printf("spread  %-16s", recs[i].name.c_str());
        print_ratio_spread("isal/zb", samples[i], &row_sample::client_isal_ns,
                           &row_sample::inflate_ns, 0.90);
        print_ratio_spread("isal/ib", samples[i], &row_sample::client_isal_ns,
                           &row_sample::inflate_isal_ns, 1.15);
        std::printf("\n");
    }
    print_floor_table(recs, samples);
}
