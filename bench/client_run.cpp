/*
 * Measures the client on a replayed recording in a process of its own. The parent starts the
 * replay server, runs its own executable again with the settings as arguments, and collects the
 * child's standard output through a pipe. The child connects, waits for the stream to end, and
 * prints its times, memory, framebuffer hash and status as one RESULT line, which the parent
 * parses.
 */
#include "client_run.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "client/draw_thread.h"
#include "decoders/decoders.h"
#include "decoders/inflate_stream.h"
#include "replay_server.h"
#include "sha256.h"
#include "vnc_client.h"

namespace {

// Counted from just before the connect. When it runs out the wait simply ends, and the figures are
// still reported.
constexpr uint64_t CHILD_DEADLINE_NS = 120ull * 1000000000ull;

// Matches the start of a line: "VmRSS:   5120 kB" gives 5120, since strtoull skips the blanks and
// stops at the unit. A field that is not found gives 0.
uint64_t status_kb(const char *field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n, nullptr, 10);
    return 0;
}

// Words before RESULT are skipped. The extraction order must match the printf in
// client_child_main; the error text comes last and is read to the end of the line because it may
// hold spaces or be empty.
bool parse_result(const std::string &text, client_result *r) {
    std::istringstream in(text);
    std::string key;
    bool seen = false;
    while (in >> key) {
        if (key == "RESULT") {
            seen = true;
            in >> r->wall_ns >> r->cpu_ns >> r->connect_ns >> r->inflate_ns >> r->rss_base_kb >>
                r->rss_peak_kb >> r->width >> r->height >> r->sha256 >> r->status;
            std::getline(in, r->last_error);
            if (!r->last_error.empty() && r->last_error[0] == ' ') r->last_error.erase(0, 1);
        }
    }
    return seen && !in.bad();
}

}  // namespace

// A negative inflate or draw_apart leaves that choice as it is. Failures print a FAIL line and
// return 1, and run_client puts that output into its error.
int client_child_main(int port, int inflate, int32_t features, int draw_apart) {
    if (inflate >= 0) {
        if (!inflate_available(static_cast<inflate_kind>(inflate))) {
            std::printf("FAIL inflate implementation %d not built\n", inflate);
            return 1;
        }
        inflate_choice.store(inflate);
    }
    if (draw_apart >= 0) draw_apart_choice.store(draw_apart);
    // Two clock readings a ZRLE rectangle, counted in the client's time: 75 to 160 ns a rectangle
    // where this was measured, under 1 % of the client's time on the corpus's ZRLE recording.
    zrle_inflate_timing.store(true);
    // The wait below sleeps in 200 us steps: short enough to end the timing within a fraction of
    // a millisecond (never in the client's favour), long enough not to disturb the worker.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    vnc_client *c = vnc_create();
    if (!c) {
        std::printf("FAIL vnc_create\n");
        return 1;
    }
    if (vnc_set_features(c, features) != 0) {
        std::printf("FAIL vnc_set_features: %s\n", vnc_client_error(c));
        vnc_destroy(c);
        return 1;
    }
    // Taken after the client is created but before it connects, so growth over this base leaves
    // out the cost of creating it.
    uint64_t rss_base = status_kb("VmRSS:");
    uint64_t t0 = wall_ns();
    uint64_t cpu0 = process_cpu_ns();
    if (vnc_connect(c, "127.0.0.1", port, nullptr) != 0) {
        std::printf("FAIL vnc_connect: %s\n", vnc_last_error());
        vnc_destroy(c);
        return 1;
    }
    uint64_t connected = wall_ns();
    // The polling thread's CPU time from here on is subtracted from the process total: 500 ms in
    // all with 5 ms of polling reports 495. Its share of the connect stays counted.
    uint64_t wait_cpu0 = thread_cpu_ns();
    timespec step{0, 200000};
    while (vnc_get_status(c) == VNC_STATUS_CONNECTED && wall_ns() - t0 < CHILD_DEADLINE_NS)
        nanosleep(&step, nullptr);
    uint64_t t1 = wall_ns();
    uint64_t wait_cpu = thread_cpu_ns() - wait_cpu0;
    uint64_t cpu = process_cpu_ns() - cpu0 - wait_cpu;
    uint64_t rss_peak = status_kb("VmHWM:");
    int status = vnc_get_status(c);
    std::string err = vnc_last_error();

    uint32_t *px = nullptr;
    int stride = 0, w = 0, h = 0;
    // Must be a non-empty word, or the fields after it would shift in parse_result.
    std::string digest = "none";
    if (vnc_lock_framebuffer(c, &px, &stride, &w, &h) == 0 && px)
        digest = framebuffer_sha256(px, stride, w, h);
    vnc_unlock_framebuffer(c);
    vnc_destroy(c);
    std::printf("RESULT %llu %llu %llu %llu %llu %llu %d %d %s %d %s\n",
                static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(cpu),
                static_cast<unsigned long long>(connected - t0),
                static_cast<unsigned long long>(zrle_inflate_ns.load()),
                static_cast<unsigned long long>(rss_base),
                static_cast<unsigned long long>(rss_peak), w, h, digest.c_str(), status,
                err.c_str());
    return 0;
}

// ok means that the child exited with 0, its result parsed and the server finished without error;
// the hash and status are left to the caller to judge.
client_result run_client(const recording &rec, int inflate, int draw_apart) {
    client_result res;
    replay_server server(rec, true);
    if (!server.start(&res.error)) return res;

    std::string port = std::to_string(server.port());
    int pipe_fd[2];
    if (pipe2(pipe_fd, O_CLOEXEC) != 0) {
        res.error = "pipe failed";
        server.join(&res.error);
        return res;
    }
    // This program's own path (not /proc/self/exe itself, which names a tool's launcher when the
    // benchmark runs under a profiler such as valgrind).
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) std::strcpy(exe, "/proc/self/exe");
    char flag[] = "--client-child";
    // A recording with Tight in it was made by a client that announced Tight (with JPEG), and the
    // client decodes Tight only when it announced it.
    bool tight = false;
    for (const rec_rect &r : rec.rects) tight = tight || r.encoding == rfb::ENCODING_TIGHT;
    std::string kind = std::to_string(inflate);
    std::string features = std::to_string(tight ? VNC_FEATURE_TIGHT | VNC_FEATURE_TIGHT_JPEG : 0);
    std::string apart = std::to_string(draw_apart);
    char *argv[] = {exe, flag, port.data(), kind.data(), features.data(), apart.data(), nullptr};
    // The argument strings are built before the fork, so the child makes only async-signal-safe
    // calls until execv. The copy on descriptor 1 does not inherit close-on-exec and survives it.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fd[1], 1);
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        execv(exe, argv);
        _exit(127);
    }
    // While the parent held a write end, the read loop would never see end of file.
    close(pipe_fd[1]);
    std::string out;
    // Drained before waitpid, since a child blocked on a full pipe would never exit.
    if (pid > 0) {
        char buf[512];
        ssize_t n;
        while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fd[0]);
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) {
        res.error = "cannot start the client process";
        server.join(&res.error);
        return res;
    }
    std::string server_error;
    bool served = server.join(&server_error);
    res.server_cpu_ns = server.cpu_ns();
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || !parse_result(out, &res)) {
        res.error = "client process failed: " + out;
        return res;
    }
    if (!served) {
        res.error = server_error;
        return res;
    }
    res.ok = true;
    return res;
}
