// Name resolution is part of vnc_connect: the connect's deadline and a disconnect from another
// thread must end it too. A resolver that never answers is made in a child process with its own
// network and mount namespaces (loopback only): /etc/resolv.conf there names a UDP socket on
// 127.0.0.1 that reads nothing. Skipped where namespaces cannot be made (not root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "test_util.h"
#include "vnc_client.h"

namespace {

using namespace std::chrono_literals;

constexpr int SKIP = 77;

long ms_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
}

// In the child: a network with only loopback, and a resolver configuration whose one name server
// on 127.0.0.1 never answers (each query waits out the resolver's 2 s time-out, twice). Returns
// the silent server's socket, or -1.
int silent_resolver() {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return -1;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
    char path[] = "/tmp/vncdrive-resolv-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    const char conf[] = "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n";
    if (write(fd, conf, sizeof conf - 1) != static_cast<ssize_t>(sizeof conf - 1)) return -1;
    close(fd);
    const int bound = mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
    unlink(path);
    if (bound != 0) return -1;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return -1;
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    return s;
}

// Runs body in a child with a silent resolver; body's result (milliseconds) comes back through a
// pipe. -1 when the child was skipped or failed.
long in_silent_resolver(long (*body)()) {
    int out[2];
    if (pipe(out) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        alarm(30);  // the child ends by itself whatever happens
        if (silent_resolver() < 0) _exit(SKIP);
        long ms = body();
        _exit(write(out[1], &ms, sizeof ms) == sizeof ms ? 0 : 1);
    }
    close(out[1]);
    int status = 0;
    waitpid(child, &status, 0);
    long ms = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || read(out[0], &ms, sizeof ms) != sizeof ms)
        ms = WIFEXITED(status) && WEXITSTATUS(status) == SKIP ? -2 : -1;
    close(out[0]);
    return ms;
}

long connect_with_deadline() {
    vnc_client *c = vnc_create();
    vnc_set_connect_timeout(c, 500);
    auto t0 = std::chrono::steady_clock::now();
    vnc_connect(c, "vncdrive-resolve.test", 5900, nullptr);
    long ms = ms_since(t0);
    vnc_destroy(c);
    return ms;
}

long disconnect_during_resolution() {
    vnc_client *c = vnc_create();
    std::thread t([c] { vnc_connect(c, "vncdrive-resolve.test", 5900, nullptr); });
    vt::wait_until([c] { return vnc_get_status(c) == VNC_STATUS_CONNECTING; });
    std::this_thread::sleep_for(200ms);
    auto t0 = std::chrono::steady_clock::now();
    vnc_disconnect(c);
    long ms = ms_since(t0);
    t.join();
    vnc_destroy(c);
    return ms;
}

TEST(ResolveDeadline, TheConnectDeadlineBoundsNameResolution) {
    const long ms = in_silent_resolver(connect_with_deadline);
    if (ms == -2) GTEST_SKIP() << "no network and mount namespaces here";
    ASSERT_GE(ms, 0);
    EXPECT_LT(ms, 1500) << "vnc_connect with a 500 ms connect time-out took " << ms << " ms";
}

TEST(ResolveDeadline, ADisconnectCancelsNameResolution) {
    const long ms = in_silent_resolver(disconnect_during_resolution);
    if (ms == -2) GTEST_SKIP() << "no network and mount namespaces here";
    ASSERT_GE(ms, 0);
    EXPECT_LT(ms, 1000) << "vnc_disconnect during a resolution took " << ms << " ms";
}

}  // namespace
