// Out of memory lets no C++ exception out of the library. Each allocation the calling thread
// makes inside an exported call is made to fail in turn, and the call must return to its C
// caller; the receive worker's allocations are made to fail while it streams, and its connection
// must end with a text while the process goes on.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "decoder_session.h"
#include "draw_apart_as.h"
#include "encoders.h"
#include "vnc_client.h"

namespace {

// Allocations of this thread that still succeed; negative: none is made to fail.
thread_local long allocations_left = -1;
thread_local long allocations_tried = 0;
// While set, every allocation of a connection's receive worker fails (counted).
std::atomic<bool> worker_allocations_fail{false};
std::atomic<long> worker_allocations_failed{0};

bool on_worker_thread() {
    char name[16] = {};
    return pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
           std::strcmp(name, "vnc-worker") == 0;
}

void *allocate(size_t n) {
    ++allocations_tried;
    if (allocations_left == 0) throw std::bad_alloc();
    if (allocations_left > 0) --allocations_left;
    if (worker_allocations_fail.load() && on_worker_thread()) {
        worker_allocations_failed.fetch_add(1);
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

void *allocate_or_null(size_t n) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Out of line: inlined into a delete, free() on what a new returned is taken by the compiler for
// a mismatched pair.
__attribute__((noinline)) void release(void *p) noexcept {
    std::free(p);
}

}  // namespace

void *operator new(size_t n) {
    return allocate(n);
}
void *operator new[](size_t n) {
    return allocate(n);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return allocate_or_null(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return allocate_or_null(n);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    release(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    release(p);
}
void operator delete(void *p) noexcept {
    release(p);
}
void operator delete[](void *p) noexcept {
    release(p);
}
void operator delete(void *p, size_t) noexcept {
    release(p);
}
void operator delete[](void *p, size_t) noexcept {
    release(p);
}

namespace {

constexpr long MOST_ALLOCATIONS = 5000;

// Runs call once for each allocation it makes on this thread, that allocation failing: none may
// throw. Returns how many allocations the call made when none failed.
long fail_each_allocation(const std::string &name, const std::function<void()> &call) {
    for (long n = 0; n < MOST_ALLOCATIONS; ++n) {
        allocations_tried = 0;
        allocations_left = n;
        std::string escaped;
        try {
            call();
        } catch (const std::exception &e) {
            escaped = e.what();
        } catch (...) {
            escaped = "an exception";
        }
        allocations_left = -1;
        EXPECT_EQ(escaped, "") << name << ": " << escaped << " escaped when allocation " << n
                               << " failed";
        if (!escaped.empty()) return -1;
        if (allocations_tried <= n) return n;  // the n-th was never reached: every one was tried
    }
    ADD_FAILURE() << name << " made more than " << MOST_ALLOCATIONS << " allocations";
    return -1;
}

TEST(OutOfMemory, CallsWithoutAConnectionLetNoExceptionOut) {
    vnc_client *c = vnc_create();
    ASSERT_NE(c, nullptr);
    const int32_t types[] = {VNC_SECURITY_TLS_VNC, VNC_SECURITY_NONE};
    const std::pair<const char *, std::function<void()>> calls[] = {
        {"vnc_keysym_from_name", [] { vnc_keysym_from_name("Page_Down"); }},
        {"vnc_keysym_from_name, unknown", [] { vnc_keysym_from_name("no-such-key-name"); }},
        {"vnc_send_key_combo, checked only",
         [] { vnc_send_key_combo(nullptr, "ctrl+alt+Page_Down"); }},
        {"vnc_send_key_combo, unknown", [] { vnc_send_key_combo(nullptr, "ctrl+nosuchkey"); }},
        {"vnc_send_key_combo, not connected", [c] { vnc_send_key_combo(c, "ctrl+a"); }},
        {"vnc_set_security_types", [c, &types] { vnc_set_security_types(c, types, 2); }},
        {"vnc_set_credentials", [c] { vnc_set_credentials(c, "user", "secret"); }},
        {"vnc_set_tls_options", [c] { vnc_set_tls_options(c, "/no/such/ca.pem", "host", 1); }},
        {"vnc_connect, refused", [c] { vnc_connect(c, "localhost", 1, nullptr); }},
        {"vnc_probe_security, refused", [c] { vnc_probe_security(c, "localhost", 1); }},
        {"vnc_test_server_start",
         [] {
             vnc_test_server_start(0, "secret");
             vnc_test_server_set_mode(1);
             vnc_test_server_stop();
         }},
    };
    for (const auto &[name, call] : calls) fail_each_allocation(name, call);
    // A handle's parts allocate, so a count of 0 would mean that the library's allocations do not
    // come here and nothing above was tried.
    EXPECT_GT(fail_each_allocation("vnc_create", [] { vnc_destroy(vnc_create()); }), 0);
    vnc_destroy(c);
}

TEST(OutOfMemory, CallsOnAConnectionLetNoExceptionOut) {
    ASSERT_EQ(vnc_test_server_start(0, nullptr), 0);
    const int port = vnc_test_server_port();
    vnc_client *c = vnc_create();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(vnc_set_features(c, VNC_FEATURE_EXTENDED_CLIPBOARD | VNC_FEATURE_DESKTOP_RESIZE), 0);
    // Connects by name, so that the lookup runs too; a failed connect is tried again at once.
    const auto connected = [&] {
        return vnc_get_status(c) == VNC_STATUS_CONNECTED ||
               vnc_connect(c, "localhost", port, nullptr) == 0;
    };
    const long made = fail_each_allocation("vnc_connect", [&] {
        vnc_disconnect(c);
        vnc_connect(c, "localhost", port, nullptr);
    });
    EXPECT_GT(made, 0);
    ASSERT_TRUE(connected());
    char events[4096];
    vnc_server_info info{};
    info.size = sizeof info;
    vnc_screen screens[4];
    const std::pair<const char *, std::function<void()>> calls[] = {
        {"vnc_type_text", [c] { vnc_type_text(c, "h\xC3\xA9llo \xE2\x82\xAC"); }},
        {"vnc_send_key_combo", [c] { vnc_send_key_combo(c, "ctrl+shift+t"); }},
        {"vnc_send_clipboard_utf8", [c] { vnc_send_clipboard_utf8(c, "caf\xC3\xA9", 5, 0); }},
        {"vnc_get_clipboard_utf8",
         [c] {
             char text[64];
             vnc_get_clipboard_utf8(c, text, sizeof text);
         }},
        {"vnc_get_server_info", [c, &info] { vnc_get_server_info(c, &info); }},
        {"vnc_get_screen_layout", [c, &screens] { vnc_get_screen_layout(c, screens, 4); }},
        {"vnc_sync", [c] { vnc_sync(c, 2000); }},
        {"vnc_request_clipboard", [c] { vnc_request_clipboard(c, 500); }},
        {"vnc_request_desktop_size", [c] { vnc_request_desktop_size(c, 800, 600, 2000); }},
        {"vnc_probe_security",
         [port] {
             vnc_client *p = vnc_create();
             if (p != nullptr) vnc_probe_security(p, "localhost", port);
             vnc_destroy(p);
         }},
        {"vnc_test_server_get_events",
         [&events] { vnc_test_server_get_events(events, sizeof events); }},
    };
    for (const auto &[name, call] : calls) {
        fail_each_allocation(name, [&] {
            if (connected()) call();
        });
    }
    vnc_destroy(c);
    vnc_test_server_stop();
}

// ZRLE drawn apart: the worker hands each rectangle to the drawing thread in a queue that
// allocates as it grows, so its allocations come while the updates stream.
TEST(OutOfMemory, TheWorkerEndsItsConnectionWithAText) {
    const vt::DrawApartAs apart(1);
    vt::DecoderSession s(320, 200);
    ASSERT_TRUE(s.ready());
    vt::ZrleStream zrle;
    worker_allocations_fail.store(true);
    bool applied = true;
    for (uint32_t k = 0; k < 40 && applied; ++k) {
        vt::UpdateBuilder u;
        for (uint16_t i = 0; i < 6; ++i) {
            const vt::Picture pic = vt::noise_picture(40, 30, k * 8 + i);
            u.rect(static_cast<uint16_t>(i * 45), 10, 40, 30, vt::ENC_ZRLE,
                   zrle.payload(vt::zrle_tiles_from_picture(pic)));
        }
        applied = s.apply(u.bytes(), 5000);
    }
    EXPECT_FALSE(applied) << "the connection went on through 40 updates";
    EXPECT_TRUE(s.wait_error());
    worker_allocations_fail.store(false);
    EXPECT_GT(worker_allocations_failed.load(), 0);
    EXPECT_EQ(s.status(), VNC_STATUS_ERROR);
    EXPECT_EQ(s.error(), "Out of memory");
}

}  // namespace
