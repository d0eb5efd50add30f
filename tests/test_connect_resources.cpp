// A connection that runs out of memory for its framebuffer or for its receive thread fails
// cleanly instead of reporting a connection that never updates or has no pixels. The shortage is
// made real in a child process with a small address-space limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "client_probe.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VNCDRIVE_NO_AS_LIMIT 1  // the sanitizers reserve more address space than any limit allows
#endif

namespace {

namespace rfb = vt::rfb;

// Bits the child reports through its exit status.
constexpr int FAILED = 1, IN_ERROR = 2, TEXT = 4, NO_SOCKET = 8, NO_PIXELS = 16;

long current_vm_bytes() {
    long pages = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (std::fscanf(f, "%ld", &pages) != 1) pages = -1;
    std::fclose(f);
    return pages < 0 ? -1 : pages * sysconf(_SC_PAGESIZE);
}

void *wait_forever(void *fd) {
    char b;
    while (read(*static_cast<int *>(fd), &b, 1) != 0) {
    }
    return nullptr;
}

// Connects in a child whose address space may grow by margin bytes; returns the report bits.
int connect_in_child(const vt::ScriptedPeer &peer, long margin, const char *want_text) {
    pid_t pid = fork();
    if (pid == 0) {
        // Threads that ended earlier in this process left their stacks cached for reuse; hold
        // them in idle threads so that a new thread needs fresh memory.
        static int never[2];
        if (pipe(never) != 0) _exit(101);
        for (int i = 0; i < 16; ++i) {
            pthread_t t;
            if (pthread_create(&t, nullptr, wait_forever, &never[0]) != 0) _exit(102);
        }
        vnc_client *c = vnc_create();
        // The size limit would refuse the framebuffers these tests ask for before any allocation.
        if (c != nullptr) vnc_set_max_framebuffer_pixels(c, INT32_MAX);
        long vm = current_vm_bytes();
        rlimit lim{static_cast<rlim_t>(vm + margin), static_cast<rlim_t>(vm + margin)};
        if (c == nullptr || vm < 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(100);
        int bits = 0;
        bits |= vt::connect_client(c, peer) == -1 ? FAILED : 0;
        bits |= vnc_get_status(c) == VNC_STATUS_ERROR ? IN_ERROR : 0;
        bits |= std::strcmp(vnc_last_error(), want_text) == 0 ? TEXT : 0;
        bits |= c->conn.sock.load() == -1 && c->life.worker_started == 0 ? NO_SOCKET : 0;
        int w = -1, h = -1;
        vnc_get_dimensions(c, &w, &h);
        bits |= w == 0 && h == 0 ? NO_PIXELS : 0;
        _exit(bits);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ConnectResources, FramebufferThatCannotBeAllocatedFailsTheHandshake) {
#ifdef VNCDRIVE_NO_AS_LIMIT
    GTEST_SKIP() << "address-space limits do not mix with the sanitizers";
#endif
    vt::ScriptedPeer peer;
    vt::Handshake hs;
    hs.width = 32768;  // 4 GiB of pixels, above the limit that the child's address space has
    hs.height = 32768;
    vt::script_handshake(peer, hs);
    peer.start();
    int bits = connect_in_child(peer, 256L << 20, "Out of memory allocating framebuffer");
    EXPECT_EQ(bits, FAILED | IN_ERROR | TEXT | NO_SOCKET | NO_PIXELS);
    EXPECT_TRUE(peer.wait_client_closed());
    EXPECT_TRUE(peer.messages().empty()) << "set-up messages sent for a failed connection";
}

TEST(ConnectResources, ReceiveThreadThatCannotStartFailsTheConnect) {
#ifdef VNCDRIVE_NO_AS_LIMIT
    GTEST_SKIP() << "address-space limits do not mix with the sanitizers";
#endif
    vt::ScriptedPeer peer;
    vt::script_handshake(peer, {});
    peer.start();
    // Room for the handshake's small allocations but not for a thread stack.
    int bits = connect_in_child(peer, 1L << 20, "Failed to start receive thread");
    EXPECT_EQ(bits & (FAILED | IN_ERROR | TEXT | NO_SOCKET), FAILED | IN_ERROR | TEXT | NO_SOCKET)
        << "bits " << bits;
    EXPECT_TRUE(peer.wait_client_closed());
    EXPECT_EQ(peer.count(rfb::UPDATE_REQUEST), 0u);
}

}  // namespace
