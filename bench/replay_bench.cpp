// Replays recorded desktop sessions to the real client over loopback and sets its time against
// the physical bounds measured on the same bytes: a bare recv loop, a paint pass that writes every
// rectangle once, (for ZRLE) a bare inflate, and (for Tight) a bare inflate over the four streams
// plus a bare TurboJPEG decode of the JPEG images. The final framebuffer must match the recording's
// reference hash, so speed never comes from skipped work. A ZRLE recording also gets a table of
// its own ("inflate" rows): bare zlib and bare ISA-L inflates of the same payloads (ISA-L also
// with its Adler-32), and the client with each inflate implementation the build has; then
// ("floor" rows) the ISA-L client against the same inflate after a loopback receive, without and
// with its output read on another thread, which tells what those two steps alone cost here.
//
//   replay_bench [--corpus DIR] [--runs N] [--only NAME] [--smoke]
//
// The corpus defaults to $VNCDRIVE_CORPUS, else the folder the build was configured with
// (VNCDRIVE_BENCH_CORPUS), else the small recording that the build generates.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_table.h"
#include "bounds.h"
#include "client_run.h"
#include "decoders/inflate_stream.h"
#include "inflate_floor.h"
#include "recording.h"

#ifndef VNCDRIVE_DEFAULT_CORPUS
#define VNCDRIVE_DEFAULT_CORPUS "../shared/corpus"
#endif

namespace {

struct options {
    std::string corpus;
    int runs = 5;
    std::string only;
    bool smoke = false;
};

int usage() {
    std::fprintf(stderr,
                 "usage: replay_bench [--corpus DIR] [--runs N] [--only NAME] [--smoke]\n"
                 "  --smoke  the smallest recording, one run (a check that the hash matches)\n");
    return 2;
}

bool parse_options(int argc, char **argv, options *o) {
    const char *env = std::getenv("VNCDRIVE_CORPUS");
    o->corpus = env && *env ? env : VNCDRIVE_DEFAULT_CORPUS;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--corpus" && i + 1 < argc) {
            o->corpus = argv[++i];
        } else if (a == "--runs" && i + 1 < argc) {
            o->runs = std::atoi(argv[++i]);
            if (o->runs < 1) return false;
        } else if (a == "--only" && i + 1 < argc) {
            o->only = argv[++i];
        } else if (a == "--smoke") {
            o->smoke = true;
        } else {
            return false;
        }
    }
    if (o->smoke) o->runs = 1;
    return true;
}

std::vector<std::string> find_recordings(const options &o) {
    std::vector<std::pair<off_t, std::string>> found;
    if (DIR *d = opendir(o.corpus.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() <= 7 || n.compare(n.size() - 7, 7, ".rfbrec") != 0) continue;
            if (!o.only.empty() && n.find(o.only) == std::string::npos) continue;
            std::string path = o.corpus + "/" + n;
            struct stat st {};
            if (stat(path.c_str(), &st) == 0) found.emplace_back(st.st_size, path);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return a.second < b.second; });
    if (o.smoke && !found.empty()) found = {*std::min_element(found.begin(), found.end())};
    std::vector<std::string> paths;
    for (auto &f : found) paths.push_back(f.second);
    return paths;
}

// One measurement of one recording: the client and every bound, back to back. A ZRLE recording
// is also replayed to the client with the other inflate implementation (when built), and to the
// client that draws on its worker thread, the clients in turns first.
bool measure(const recording &rec, int run, row_sample *s) {
    bool zrle = false;
    for (const rec_rect &r : rec.rects) zrle = zrle || r.encoding == rfb::ENCODING_ZRLE;
    const bool both = zrle && inflate_available(inflate_kind::isal);
    const int main_kind = static_cast<int>(inflate_build_default());
    const int other_kind = main_kind == 0 ? 1 : 0;
    client_result other, one_thread;
    if (both && run % 2 == 0) other = run_client(rec, other_kind);
    if (zrle && run % 2 != 0) one_thread = run_client(rec, -1, 0);
    client_result c = run_client(rec);
    if (zrle && run % 2 == 0) one_thread = run_client(rec, -1, 0);
    if (both && run % 2 != 0) other = run_client(rec, other_kind);
    for (const client_result *r : {&c, &other, &one_thread}) {
        if (r == &other && !both) continue;
        if (r == &one_thread && !zrle) continue;
        if (!r->ok) {
            std::fprintf(stderr, "%s: %s\n", rec.name.c_str(), r->error.c_str());
            return false;
        }
    }
    bound_result recv_b = time_recv_loop(rec);
    bound_result paint_b = time_paint_pass(rec);
    bound_result infl_b = time_inflate(rec);
    bound_result isal_b = time_inflate_isal(rec, false);
    bound_result isal_adler_b = time_inflate_isal(rec, true);
    // The floors change order from run to run, as the clients do.
    bound_result floor_b, hand_b;
    if (run % 2 != 0) floor_b = time_recv_inflate_isal(rec, false);
    hand_b = time_recv_inflate_isal(rec, true);
    if (run % 2 == 0) floor_b = time_recv_inflate_isal(rec, false);
    tight_bounds tight_b = time_tight(rec);
    for (const bound_result *b : {&recv_b, &paint_b, &infl_b, &isal_b, &isal_adler_b, &floor_b,
                                  &hand_b, &tight_b.inflate, &tight_b.jpeg})
        if (!b->ok) {
            std::fprintf(stderr, "%s: %s\n", rec.name.c_str(), b->error.c_str());
            return false;
        }
    const std::pair<const bound_result *, const char *> isal_runs[] = {
        {&isal_b, "bare"},
        {&isal_adler_b, "bare with Adler-32"},
        {&floor_b, "recv + inflate"},
        {&hand_b, "recv + inflate + hand-over"}};
    for (const auto &[b, what] : isal_runs)
        if (b->bytes != 0 && b->bytes != infl_b.bytes) {
            std::fprintf(stderr, "%s: ISA-L (%s) inflated %llu bytes, zlib %llu\n",
                         rec.name.c_str(), what, static_cast<unsigned long long>(b->bytes),
                         static_cast<unsigned long long>(infl_b.bytes));
            return false;
        }
    if (zrle) {
        (main_kind == 0 ? s->client_zlib_ns : s->client_isal_ns) = c.wall_ns;
        if (main_kind == static_cast<int>(inflate_kind::isal)) {
            if (c.inflate_ns == 0 || c.inflate_ns >= c.wall_ns) {
                std::fprintf(stderr, "%s: the client timed %llu ns inside inflate of %llu\n",
                             rec.name.c_str(), static_cast<unsigned long long>(c.inflate_ns),
                             static_cast<unsigned long long>(c.wall_ns));
                return false;
            }
            s->client_isal_inflate_ns = c.inflate_ns;
            s->client_isal_rest_ns = c.wall_ns - c.inflate_ns;
        }
        if (both) (other_kind == 0 ? s->client_zlib_ns : s->client_isal_ns) = other.wall_ns;
        s->client_one_thread_ns = one_thread.wall_ns;
        s->inflate_isal_ns = isal_b.bytes ? isal_b.wall_ns : 0;
        s->inflate_isal_adler_ns = isal_adler_b.bytes ? isal_adler_b.wall_ns : 0;
        s->floor_recv_isal_ns = floor_b.bytes ? floor_b.wall_ns : 0;
        s->floor_hand_over_ns = hand_b.bytes ? hand_b.wall_ns : 0;
    }
    if (both && other.sha256 != rec.reference_sha256) {
        std::fprintf(stderr, "%s: with the other inflate the framebuffer hashes to %s\n",
                     rec.name.c_str(), other.sha256.c_str());
        s->hash_ok = false;
    }
    if (zrle && one_thread.sha256 != rec.reference_sha256) {
        std::fprintf(stderr, "%s: drawn on the worker the framebuffer hashes to %s\n",
                     rec.name.c_str(), one_thread.sha256.c_str());
        s->hash_ok = false;
    }
    s->client_wall_ns = c.wall_ns;
    s->client_cpu_ns = c.cpu_ns;
    s->client_connect_ns = c.connect_ns;
    s->recv_ns = recv_b.wall_ns;
    s->paint_ns = paint_b.wall_ns;
    s->inflate_ns = infl_b.bytes ? infl_b.wall_ns : 0;
    s->tight_inflate_ns = tight_b.inflate.bytes ? tight_b.inflate.wall_ns : 0;
    s->jpeg_ns = tight_b.jpeg.bytes ? tight_b.jpeg.wall_ns : 0;
    s->rss_peak_kb = c.rss_peak_kb;
    s->rss_base_kb = c.rss_base_kb;
    s->server_cpu_ns = c.server_cpu_ns;
    s->hash_ok = c.sha256 == rec.reference_sha256 && s->hash_ok;
    if (!s->hash_ok)
        std::fprintf(stderr,
                     "%s: final framebuffer %dx%d hashes to %s, reference %s (status %d, %s)\n",
                     rec.name.c_str(), c.width, c.height, c.sha256.c_str(),
                     rec.reference_sha256.c_str(), c.status, c.last_error.c_str());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 6 && std::strcmp(argv[1], "--client-child") == 0)
        return client_child_main(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                                 std::atoi(argv[5]));
    options o;
    if (!parse_options(argc, argv, &o)) return usage();

    std::vector<std::string> paths = find_recordings(o);
    if (paths.empty()) {
        std::fprintf(stderr, "no .rfbrec recordings in %s\n", o.corpus.c_str());
        return 1;
    }
    std::vector<recording> recs(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string error;
        if (!load_recording(paths[i], &recs[i], &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }

    std::vector<std::vector<row_sample>> samples(recs.size());
    bool all_ok = true;
    for (int run = 1; run <= o.runs; ++run) {
        std::vector<row_sample> this_run;
        for (size_t i = 0; i < recs.size(); ++i) {
            row_sample s;
            s.hash_ok = true;
            if (!measure(recs[i], run, &s)) return 1;
            all_ok = all_ok && s.hash_ok;
            samples[i].push_back(s);
            this_run.push_back(s);
        }
        std::printf("run %d of %d\n", run, o.runs);
        print_table(recs, this_run);
        std::vector<std::vector<row_sample>> one;
        for (const row_sample &s : this_run) one.push_back({s});
        print_inflate_table(recs, one);
        std::printf("\n");
    }
    if (o.runs > 1) {
        std::printf("medians of %d runs (ratios: median of each run's own ratio)\n", o.runs);
        print_median_table(recs, samples);
        print_inflate_table(recs, samples);
    }
    if (!all_ok) {
        std::fprintf(stderr, "FAILED: a final framebuffer differs from its reference\n");
        return 1;
    }
    return 0;
}
