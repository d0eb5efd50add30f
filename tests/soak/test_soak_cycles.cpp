// Soak: thousands of connect, update, type and disconnect cycles against the test server in all
// of its modes, with a restart of the server now and then. Open descriptors and threads must come
// back to their level after warm-up, and so must resident memory (within a margin far below what
// one leaked framebuffer per cycle would add). Under a sanitizer the run is shorter and the
// memory check is left out (the sanitizers' own bookkeeping grows it); LeakSanitizer then
// reports any leak at exit. VNCDRIVE_SOAK_CYCLES overrides the number of cycles.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client_probe.h"
#include "test_util.h"
#include "vnc_client.h"
#include "client/client.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
constexpr int DEFAULT_CYCLES = 500;
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
constexpr int DEFAULT_CYCLES = 2000;
#else
constexpr bool SANITIZED = false;
constexpr int DEFAULT_CYCLES = 6000;
#endif
constexpr int WARM_UP_CYCLES = 60;
constexpr int RESTART_EVERY = 1000;
constexpr int TRUNCATED_RAW_EVERY = 200;  // that mode pauses 300 ms in the server
constexpr long RSS_MARGIN_KB = 4096;

struct Levels {
    int fds = 0;
    int threads = 0;
    long rss_kb = 0;
};

int count_entries(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

Levels levels() {
    Levels l;
    l.fds = count_entries("/proc/self/fd") - 1;  // less the one opendir holds
    l.threads = count_entries("/proc/self/task");
    long size = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    l.rss_kb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    return l;
}

std::string clipboard_text(vnc_client *c) {
    char buf[64] = {};
    int n = vnc_get_clipboard_text(c, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int mode_of_cycle(int i) {
    if (i % TRUNCATED_RAW_EVERY == TRUNCATED_RAW_EVERY - 1) return VNC_TEST_MODE_TRUNCATED_RAW;
    return i % 5;  // modes 0 to 4 in turn
}

// One cycle; returns "" or what went wrong.
std::string run_cycle(int port, int mode, int i) {
    if (vnc_test_server_set_mode(mode) != 0) return "set_mode";
    vt::ClientPtr client = vt::make_client();
    vnc_client *c = client.get();
    const int rc = vnc_connect(c, "127.0.0.1", port, nullptr);
    if (mode == VNC_TEST_MODE_ZERO_SIZE) {
        if (rc != -1 || vt::client_error(c) != "Server reported a zero-size framebuffer")
            return "zero size accepted: " + vt::client_error(c);
        return "";
    }
    if (rc != 0) return "connect: " + vt::client_error(c);
    if (mode == VNC_TEST_MODE_NORMAL) {
        int x, y, w, h;
        if (!vt::wait_until([&] { return vnc_get_dirty_rect(c, &x, &y, &w, &h) == 1; }))
            return "no update";
        if (vnc_type_text(c, "soak") != 4) return "typing failed";
        if (vnc_send_pointer(c, i % 640, i % 480, i % 8) != 0) return "pointer failed";
        // Every few cycles stay for the second update and its clipboard text.
        if (i % 10 == 0 &&
            !vt::wait_until([&] { return clipboard_text(c) == "TarnwickMockCutText"; }))
            return "no clipboard text";
    } else {
        const char *expected =
            mode == VNC_TEST_MODE_BAD_ENCODING    ? "Unsupported encoding 9 from server"
            : mode == VNC_TEST_MODE_RRE_OVERFLOW  ? "RRE subrect count too large"
            : mode == VNC_TEST_MODE_HUGE_CUT_TEXT ? "ServerCutText too large"
                                                  : "Connection lost during framebuffer update";
        if (!vt::wait_status(c, VNC_STATUS_ERROR)) return "the fault did not end the connection";
        if (vt::client_error(c) != expected) return "fault text: " + vt::client_error(c);
    }
    if (vnc_disconnect(c) != 0 || vnc_get_status(c) != VNC_STATUS_DISCONNECTED) return "disconnect";
    return "";
}

int soak_cycles() {
    const char *env = std::getenv("VNCDRIVE_SOAK_CYCLES");
    return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : DEFAULT_CYCLES;
}

TEST(Soak, ConnectUpdateTypeDisconnectCyclesReturnToTheirStartingLevels) {
    const int cycles = soak_cycles();
    int port = vt::start_test_server(nullptr);
    ASSERT_GT(port, 0);
    const int idle_fds = levels().fds;
    for (int i = 0; i < WARM_UP_CYCLES; ++i) ASSERT_EQ(run_cycle(port, mode_of_cycle(i), i), "");
    // The server drops each connection a moment after the client has gone.
    ASSERT_TRUE(vt::wait_until([&] { return levels().fds == idle_fds; }));
    const Levels start = levels();

    int failures = 0;
    for (int i = 0; i < cycles; ++i) {
        if (i > 0 && i % RESTART_EVERY == 0) {
            ASSERT_EQ(vnc_test_server_stop(), 0);
            port = vt::start_test_server(nullptr);
            ASSERT_GT(port, 0);
        }
        const std::string fault = run_cycle(port, mode_of_cycle(i), i);
        if (!fault.empty() && ++failures <= 5) ADD_FAILURE() << "cycle " << i << ": " << fault;
    }
    char events[64];
    vnc_test_server_get_events(events, sizeof events);  // empties the recorder

    Levels end;
    vt::wait_until(
        [&] {
            end = levels();
            return end.fds <= start.fds && end.threads <= start.threads;
        },
        5000);
    std::printf("soak: %d cycles, %d failed; fds %d -> %d, threads %d -> %d, rss %ld -> %ld kB\n",
                cycles, failures, start.fds, end.fds, start.threads, end.threads, start.rss_kb,
                end.rss_kb);
    RecordProperty("cycles", cycles);
    RecordProperty("rss_start_kb", std::to_string(start.rss_kb));
    RecordProperty("rss_end_kb", std::to_string(end.rss_kb));
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(end.fds, start.fds);
    EXPECT_EQ(end.threads, start.threads);
    if (!SANITIZED) {
        EXPECT_LE(end.rss_kb, start.rss_kb + RSS_MARGIN_KB);
    }
    EXPECT_EQ(vnc_test_server_stop(), 0);
    vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL);
}

}  // namespace
