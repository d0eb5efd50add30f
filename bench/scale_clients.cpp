// Many clients in one process: for each count N, a fresh process connects N clients to loopback
// servers (a few threads in the same process), lets them sit idle, then has every connection
// replay a recording's updates, spread over a span, and measures what the clients cost per
// connection: resident memory once connected and after the updates, threads, descriptors, the CPU
// of the idle wait, and the CPU of applying the updates. The servers' CPU is their threads' own
// and is taken out, so the CPU figures are the clients' alone.
//
//   scale_clients [--recording FILE] [--counts 1,10,100,500] [--spread S] [--idle S]
//                 [--servers K] [--no-hash]
//
// The recording defaults to zrle.rfbrec of $VNCDRIVE_CORPUS or of the folder the build was
// configured with, else the small recording that the build generates.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording.h"
#include "scale_server.h"
#include "sha256.h"
#include "vnc_client.h"

#ifndef VNCDRIVE_DEFAULT_CORPUS
#define VNCDRIVE_DEFAULT_CORPUS "../shared/corpus"
#endif

namespace {

// One count may take this long at most, connects and updates included; past it the child ends.
constexpr unsigned CHILD_DEADLINE_S = 300;
// Descriptors kept free beyond the two per connection (client socket, server socket).
constexpr long FD_SPARE = 64;
// Framebuffers whose final picture is hashed against the reference, at most, per count.
constexpr int HASH_SAMPLE = 8;

struct options {
    std::string recording;
    std::vector<int> counts{1, 10, 100, 500};
    double spread_s = 4;
    double idle_s = 2;
    int servers = 2;
    bool hash = true;
};

uint64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// What the process holds at one moment.
struct snapshot {
    uint64_t rss_kb = 0;
    long threads = 0;
    long fds = 0;
    uint64_t process_cpu = 0, server_cpu = 0, main_cpu = 0, wall = 0;
    uint64_t switches = 0;  // context switches of the threads that are neither main nor servers
};

long count_entries(const char *dir) {
    long n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

uint64_t rss_kb() {
    std::ifstream f("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// Voluntary and involuntary switches of every thread but the excluded ones: each voluntary one is
// a wait that ended, so over an idle span they count the wake-ups.
uint64_t context_switches(const std::vector<int> &excluded) {
    uint64_t sum = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int tid = std::atoi(e->d_name);
        if (std::find(excluded.begin(), excluded.end(), tid) != excluded.end()) continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                sum += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    closedir(d);
    return sum;
}

// With $SCALE_CLIENTS_MAPS set to a folder, each snapshot's /proc/self/smaps is copied there (for
// finding what the memory is).
void dump_maps(const char *phase, int n) {
    const char *dir = std::getenv("SCALE_CLIENTS_MAPS");
    if (dir == nullptr || *dir == '\0') return;
    std::ifstream in("/proc/self/smaps");
    std::ofstream out(std::string(dir) + "/smaps-" + std::to_string(n) + "-" + phase);
    out << in.rdbuf();
}

snapshot take(const scale_servers &servers, const std::vector<int> &excluded, const char *phase,
              int n) {
    dump_maps(phase, n);
    snapshot s;
    s.wall = clock_ns(CLOCK_MONOTONIC);
    s.process_cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    s.server_cpu = servers.cpu_ns();
    s.main_cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    s.switches = context_switches(excluded);
    s.rss_kb = rss_kb();
    s.threads = count_entries("/proc/self/task");
    s.fds = count_entries("/proc/self/fd");
    return s;
}

// CPU between two snapshots of the threads that are neither the servers nor (unless with_main)
// the measuring main thread.
uint64_t client_cpu(const snapshot &a, const snapshot &b, bool with_main) {
    uint64_t other = b.server_cpu - a.server_cpu;
    if (!with_main) other += b.main_cpu - a.main_cpu;
    const uint64_t all = b.process_cpu - a.process_cpu;
    return all > other ? all - other : 0;
}

std::string framebuffer_sha256(vnc_client *c) {
    uint32_t *px = nullptr;
    int stride = 0, w = 0, h = 0;
    std::string digest = "none";
    if (vnc_lock_framebuffer(c, &px, &stride, &w, &h) == 0 && px)
        digest = ::framebuffer_sha256(px, stride, w, h);
    vnc_unlock_framebuffer(c);
    return digest;
}

// Raises the soft descriptor limit to the hard one; returns the soft limit now in force.
long raise_fd_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    if (r.rlim_cur < r.rlim_max) {
        rlimit want = r;
        want.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
    }
    return r.rlim_cur == RLIM_INFINITY ? 1L << 30 : static_cast<long>(r.rlim_cur);
}

uint64_t mem_available_kb() {
    std::ifstream f("/proc/meminfo");
    std::string key;
    uint64_t value = 0;
    std::string unit;
    while (f >> key >> value) {
        std::getline(f, unit);
        if (key == "MemAvailable:") return value;
    }
    return 0;
}

// The child's body for one count: prints "RESULT key=value ..." or "FAIL reason".
int run_count(const options &o, int n) {
    alarm(CHILD_DEADLINE_S);  // the backstop: whatever hangs, the child ends
    recording rec;
    std::string error;
    if (!load_recording(o.recording, &rec, &error)) {
        std::printf("FAIL %s\n", error.c_str());
        return 1;
    }
    const long limit = raise_fd_limit();
    if (2L * n + FD_SPARE > limit) {
        std::printf("SKIP %d connections need %ld descriptors, the limit is %ld\n", n,
                    2L * n + FD_SPARE, limit);
        return 0;
    }
    scale_servers servers(rec, static_cast<uint64_t>(o.spread_s * 1e9));
    if (!servers.start(o.servers, &error)) {
        std::printf("FAIL %s\n", error.c_str());
        return 1;
    }
    std::vector<int> excluded = servers.tids();
    excluded.push_back(static_cast<int>(syscall(SYS_gettid)));
    vnc_platform_net_init();

    const snapshot base = take(servers, excluded, "base", n);
    std::vector<vnc_client *> clients;
    for (int i = 0; i < n; ++i) {
        vnc_client *c = vnc_create();
        if (c == nullptr ||
            vnc_connect(c, "127.0.0.1", servers.port(i % servers.threads()), nullptr) != 0) {
            std::printf("FAIL connect %d of %d: %s\n", i + 1, n, vnc_last_error());
            return 1;
        }
        clients.push_back(c);
    }
    const uint64_t connect_ns = clock_ns(CLOCK_MONOTONIC) - base.wall;
    // Every worker has started and sent its first request once the servers have read them; a
    // short settle lets the last ones reach their wait.
    sleep_ms(100);
    const snapshot connected = take(servers, excluded, "connected", n);

    sleep_ms(static_cast<int>(o.idle_s * 1000));
    const snapshot idle_end = take(servers, excluded, "idle_end", n);

    servers.go(n);
    const uint64_t give_up = clock_ns(CLOCK_MONOTONIC) + (CHILD_DEADLINE_S - 30) * 1000000000ull;
    while (servers.done() < n && servers.error().empty() && clock_ns(CLOCK_MONOTONIC) < give_up)
        sleep_ms(5);
    if (servers.done() < n) {
        std::string why;
        for (int i = 0; i < n && why.empty(); ++i)
            if (vnc_get_status(clients[i]) != VNC_STATUS_CONNECTED)
                why = "client " + std::to_string(i) + ": " + vnc_client_error(clients[i]);
        std::printf("FAIL updates: %d of %d connections were sent everything (%s; %s)\n",
                    servers.done(), n, servers.error().c_str(), why.c_str());
        return 1;
    }
    // The marker after the last update reaches each clipboard once that client has applied them
    // all.
    std::vector<bool> applied(static_cast<size_t>(n), false);
    for (int left = n; left > 0;) {
        for (int i = 0; i < n; ++i) {
            if (applied[i]) continue;
            char text[sizeof SCALE_DONE_TEXT] = {};
            if (vnc_get_clipboard_text(clients[i], text, sizeof text) >= 0 &&
                std::strcmp(text, SCALE_DONE_TEXT) == 0) {
                applied[i] = true;
                --left;
            } else if (vnc_get_status(clients[i]) != VNC_STATUS_CONNECTED) {
                servers.stop();
                std::printf("FAIL client %d lost its connection: %s (server: %s)\n", i,
                            vnc_client_error(clients[i]), servers.error().c_str());
                return 1;
            }
        }
        if (left > 0 && clock_ns(CLOCK_MONOTONIC) > give_up) {
            std::printf("FAIL %d clients did not apply every update in time\n", left);
            return 1;
        }
        if (left > 0) sleep_ms(2);
    }
    const snapshot updated = take(servers, excluded, "updated", n);

    int hashed = 0, hash_ok = 0;
    if (o.hash) {
        const int step = std::max(1, n / HASH_SAMPLE);
        for (int i = 0; i < n; i += step, ++hashed)
            if (framebuffer_sha256(clients[i]) == rec.reference_sha256) ++hash_ok;
    }
    int still_connected = 0;
    for (vnc_client *c : clients)
        if (vnc_get_status(c) == VNC_STATUS_CONNECTED) ++still_connected;

    for (vnc_client *c : clients) vnc_destroy(c);
    clients.clear();
    const snapshot destroyed = take(servers, excluded, "destroyed", n);
    servers.stop();
    if (!servers.error().empty()) {
        std::printf("FAIL %s\n", servers.error().c_str());
        return 1;
    }

    const double dn = n;
    const double idle_conn_s = dn * static_cast<double>(idle_end.wall - connected.wall) / 1e9;
    const double wire_mb = dn * static_cast<double>(rec.wire.size()) / 1e6;
    const uint64_t update_cpu = client_cpu(idle_end, updated, false);
    std::printf(
        "RESULT n=%d connect_ms=%.1f connect_cpu_ms=%.1f rss_connected_kb=%.1f "
        "rss_updated_kb=%.1f rss_destroyed_kb=%.1f threads=%.3f fds=%.3f idle_cpu_us=%.2f "
        "idle_wakeups=%.2f update_cpu_ms=%.1f cpu_ms_per_mb=%.3f cpu_per_update_s=%.4f "
        "update_wall_s=%.2f hashed=%d hash_ok=%d connected_at_end=%d width=%d height=%d "
        "base_rss_kb=%llu\n",
        n, static_cast<double>(connect_ns) / 1e6,
        static_cast<double>(client_cpu(base, connected, true)) / 1e6,
        static_cast<double>(connected.rss_kb - base.rss_kb) / dn,
        static_cast<double>(updated.rss_kb - base.rss_kb) / dn,
        (static_cast<double>(destroyed.rss_kb) - static_cast<double>(base.rss_kb)) / dn,
        static_cast<double>(connected.threads - base.threads) / dn,
        // The servers' end of each connection is a descriptor of this process too.
        static_cast<double>(connected.fds - base.fds - n) / dn,
        static_cast<double>(client_cpu(connected, idle_end, false)) / 1e3 / idle_conn_s,
        static_cast<double>(idle_end.switches - connected.switches) / idle_conn_s,
        static_cast<double>(update_cpu) / 1e6, static_cast<double>(update_cpu) / 1e6 / wire_mb,
        o.spread_s > 0 ? static_cast<double>(update_cpu) / 1e9 / (dn * o.spread_s) : 0.0,
        static_cast<double>(updated.wall - idle_end.wall) / 1e9, hashed, hash_ok, still_connected,
        rec.width, rec.height, static_cast<unsigned long long>(base.rss_kb));
    return 0;
}

std::map<std::string, std::string> parse_result(const std::string &line) {
    std::map<std::string, std::string> kv;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) kv[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return kv;
}

// Runs one count in a child process (this program again) and returns its output.
std::string run_child(const char *exe, const options &o, int n, int *exit_code) {
    std::vector<std::string> args = {exe,
                                     "--child",
                                     std::to_string(n),
                                     "--recording",
                                     o.recording,
                                     "--spread",
                                     std::to_string(o.spread_s),
                                     "--idle",
                                     std::to_string(o.idle_s),
                                     "--servers",
                                     std::to_string(o.servers)};
    if (!o.hash) args.push_back("--no-hash");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "FAIL pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        execv(exe, argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "FAIL cannot start the child";
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
}

std::string default_recording() {
    const char *env = std::getenv("VNCDRIVE_CORPUS");
    std::string dir = env && *env ? env : VNCDRIVE_DEFAULT_CORPUS;
    struct stat st {};
    if (stat((dir + "/zrle.rfbrec").c_str(), &st) == 0) return dir + "/zrle.rfbrec";
    // Else the smallest recording there (the generated one in a build without the corpus).
    std::string best;
    off_t best_size = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() <= 7 || name.compare(name.size() - 7, 7, ".rfbrec") != 0) continue;
            if (stat((dir + "/" + name).c_str(), &st) == 0 &&
                (best.empty() || st.st_size < best_size)) {
                best = dir + "/" + name;
                best_size = st.st_size;
            }
        }
        closedir(d);
    }
    return best;
}

int usage() {
    std::fprintf(stderr,
                 "usage: scale_clients [--recording FILE] [--counts 1,10,100,500] [--spread S]\n"
                 "                     [--idle S] [--servers K] [--no-hash]\n"
                 "  --spread S  each connection's updates spread evenly over S seconds (0: back\n"
                 "              to back); --idle S  the idle wait measured before them\n");
    return 2;
}

bool parse_options(int argc, char **argv, options *o, int *child) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--recording" && more) {
            o->recording = argv[++i];
        } else if (a == "--counts" && more) {
            o->counts.clear();
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) {
                const int v = std::atoi(item.c_str());
                if (v < 1) return false;
                o->counts.push_back(v);
            }
            if (o->counts.empty()) return false;
        } else if (a == "--spread" && more) {
            o->spread_s = std::atof(argv[++i]);
            if (o->spread_s < 0 || o->spread_s > 60) return false;
        } else if (a == "--idle" && more) {
            o->idle_s = std::atof(argv[++i]);
            if (o->idle_s < 0.1 || o->idle_s > 60) return false;
        } else if (a == "--servers" && more) {
            o->servers = std::atoi(argv[++i]);
            if (o->servers < 1 || o->servers > 64) return false;
        } else if (a == "--no-hash") {
            o->hash = false;
        } else if (a == "--child" && more) {
            *child = std::atoi(argv[++i]);
            if (*child < 1) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    int child = 0;
    if (!parse_options(argc, argv, &o, &child)) return usage();
    if (o.recording.empty()) o.recording = default_recording();
    if (child > 0) return run_count(o, child);
    if (o.recording.empty()) {
        std::fprintf(stderr, "no recording: give --recording FILE\n");
        return 1;
    }
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) std::strcpy(exe, "/proc/self/exe");

    recording rec;
    std::string error;
    if (!load_recording(o.recording, &rec, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    uint32_t largest_rect = 0;
    for (const rec_rect &r : rec.rects)
        if (r.encoding != rfb::ENCODING_DESKTOP_SIZE)
            largest_rect = std::max<uint32_t>(largest_rect, uint32_t{r.w} * r.h);
    const double fb_kb = 4.0 * rec.max_pixels / 1024, rect_kb = 4.0 * largest_rect / 1024;
    std::printf("recording %s: %ux%u, %zu updates, %zu rectangles, %.2f MB of updates\n",
                rec.name.c_str(), rec.width, rec.height, rec.updates, rec.rects.size(),
                static_cast<double>(rec.wire.size()) / 1e6);
    std::printf(
        "each connection's updates spread over %.1f s; idle wait %.1f s; %d server "
        "threads\n",
        o.spread_s, o.idle_s, o.servers);
    std::printf(
        "target per connection: the framebuffer (%.0f KiB) and one rectangle's scratch "
        "(largest rectangle %.0f KiB)\n\n",
        fb_kb, rect_kb);
    const char *head = "%6s %8s %8s %10s %10s %10s %7s %5s %9s %7s %7s %8s %7s %6s\n";
    std::printf(head, "N", "connect", "connect", "RSS/conn", "RSS/conn", "RSS/conn", "threads",
                "fds", "idle CPU", "idle", "CPU", "CPU/s of", "wall", "hash");
    std::printf(head, "", "wall ms", "CPU ms", "connected", "updated", "destroyed", "/conn",
                "/conn", "us/conn-s", "wakes/s", "ms/MB", "updates", "s", "ok");
    std::printf(head, "", "/conn", "/conn", "KiB", "KiB", "KiB", "", "", "", "/conn", "", "%core",
                "", "");

    bool all_ok = true;
    double per_conn_kb = fb_kb * 3 + 1024;  // a first guess, replaced by what was measured
    for (int n : o.counts) {
        const uint64_t need_kb = static_cast<uint64_t>(per_conn_kb * n);
        const uint64_t avail_kb = mem_available_kb();
        if (avail_kb > 0 && need_kb > avail_kb / 2) {
            std::printf(
                "%6d skipped: about %llu MiB needed, %llu MiB available (at most half is "
                "used)\n",
                n, static_cast<unsigned long long>(need_kb / 1024),
                static_cast<unsigned long long>(avail_kb / 1024));
            continue;
        }
        int code = 0;
        const std::string out = run_child(exe, o, n, &code);
        if (out.rfind("SKIP", 0) == 0) {
            std::printf("%6d skipped: %s", n, out.c_str() + 5);
            continue;
        }
        auto kv = parse_result(out.substr(std::min(out.find("RESULT"), out.size())));
        if (code != 0 || kv.empty()) {
            std::printf("%6d FAILED (exit %d): %s", n, code, out.c_str());
            all_ok = false;
            continue;
        }
        auto num = [&](const char *k) { return std::atof(kv[k].c_str()); };
        per_conn_kb = std::max(per_conn_kb, num("rss_updated_kb") * 1.5);
        const bool ok = kv["hashed"] == kv["hash_ok"] && kv["connected_at_end"] == kv["n"];
        all_ok = all_ok && ok;
        std::printf(
            "%6d %8.2f %8.2f %10.0f %10.0f %10.0f %7.2f %5.2f %9.1f %7.2f %7.2f %8.3f %7.2f "
            "%3s/%-2s\n",
            n, num("connect_ms") / n, num("connect_cpu_ms") / n, num("rss_connected_kb"),
            num("rss_updated_kb"), num("rss_destroyed_kb"), num("threads"), num("fds"),
            num("idle_cpu_us"), num("idle_wakeups"), num("cpu_ms_per_mb"),
            100 * num("cpu_per_update_s"), num("update_wall_s"), kv["hash_ok"].c_str(),
            kv["hashed"].c_str());
        std::fflush(stdout);
    }
    if (!all_ok) {
        std::fprintf(stderr,
                     "FAILED: a count failed, a final framebuffer differs from its "
                     "reference, or a client lost its connection\n");
        return 1;
    }
    return 0;
}
