// Error texts, the fresh handle and the answers to null handles.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client_probe.h"

namespace {

// Checks how failures are reported and what a handle answers before a connection or when it is
// null. set_error writes a process-wide text, read through vnc_last_error, and also the text of
// the client passed to it, if there is one. The tests share the process-wide text, so each puts
// its own text there before it reads one back. The handle tests compare return values and outputs
// with fixed answers and need no server.
TEST(ErrorText, LongTextIsCutTo511BytesInBothBuffers) {
    vt::ClientPtr c = vt::make_client();
    std::string text(600, 'x');
    // The letters repeat every 26 bytes, so a text cut or shifted at the wrong place differs. The
    // last byte kept, index 510, is 'q' and the first one dropped is 'r'.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    set_error(c.get(), text.c_str());
    EXPECT_EQ(vt::client_error(c.get()), text.substr(0, 511));
    EXPECT_EQ(vt::global_error(), text.substr(0, 511));
    EXPECT_EQ(std::strlen(vnc_last_error()), 511u);

    // The longest text that fits whole: 511 bytes, and nothing is cut.
    std::string exact(511, 'q');
    set_error(c.get(), exact.c_str());
    EXPECT_EQ(vt::client_error(c.get()), exact);
    EXPECT_EQ(vt::global_error(), exact);
}

TEST(ErrorText, NullClientWritesOnlyTheProcessWideText) {
    vt::ClientPtr c = vt::make_client();
    vt::mark_texts(c.get());
    set_error(nullptr, "only global");
    EXPECT_EQ(vt::global_error(), "only global");
    EXPECT_EQ(vt::client_error(c.get()), vt::CLIENT_MARK);
}

TEST(ErrorText, SuccessNeverClearsTheLastFailure) {
    vt::ClientPtr c = vt::make_client();
    ASSERT_EQ(vnc_connect(c.get(), nullptr, 5900, nullptr), -1);
    EXPECT_STREQ(vnc_last_error(), "Invalid connection arguments");
    // Operations that succeed in between leave the text alone.
    vt::ClientPtr other = vt::make_client();
    EXPECT_EQ(vnc_disconnect(other.get()), 0);
    int w = -1, h = -1;
    EXPECT_EQ(vnc_get_dimensions(other.get(), &w, &h), 0);
    EXPECT_STREQ(vnc_last_error(), "Invalid connection arguments");
    set_error(nullptr, "Something else");
    EXPECT_STREQ(vnc_last_error(), "Something else");
}

// The process-wide text is written by any thread; a reader always sees one whole text.
TEST(ErrorText, ConcurrentReportsNeverTear) {
    const std::string long_text(500, 'L');
    const std::string short_text = "short";
    set_error(nullptr, short_text.c_str());
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&, t] {
            // Each writer reports on a client of its own, so the process-wide text is what the two
            // threads contend for.
            vt::ClientPtr c = vt::make_client();
            while (!stop) set_error(c.get(), t == 0 ? long_text.c_str() : short_text.c_str());
        });
    }
    int bad = 0, seen_long = 0, seen_short = 0;
    for (int i = 0; i < 20000; ++i) {
        const char *p = vnc_last_error();
        std::string first = p;
        // The text handed out stays as it was while this thread reads it.
        std::this_thread::yield();
        // This compares contents, not pointers: the copy taken before the yield against what p
        // points to now.
        if (first != p) ++bad;
        if (first == long_text)
            ++seen_long;
        else if (first == short_text)
            ++seen_short;
        else
            ++bad;
    }
    // The writers use this function's locals by reference, so they must be stopped and joined
    // before it returns.
    stop = true;
    for (auto &w : writers) w.join();
    EXPECT_EQ(bad, 0);
    // Without both texts seen, a count of no bad reads would say nothing about concurrent writes.
    EXPECT_GT(seen_long, 0);
    EXPECT_GT(seen_short, 0);
}

TEST(Handle, FreshHandleState) {
    vt::ClientPtr c = vt::make_client();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(vnc_get_status(c.get()), VNC_STATUS_DISCONNECTED);
    EXPECT_EQ(c->conn.sock.load(), -1);
    int w = -1, h = -1;
    EXPECT_EQ(vnc_get_dimensions(c.get(), &w, &h), 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    // Starting from a non-null pointer and a stride of -1 shows that the failing call resets both
    // outputs.
    uint32_t *px = reinterpret_cast<uint32_t *>(1);
    int stride = -1;
    EXPECT_EQ(vnc_lock_framebuffer(c.get(), &px, &stride, &w, &h), -1);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(stride, 0);
    // The lock is held even though there is no framebuffer.
    EXPECT_FALSE(c->screen.lock.try_lock());
    // The unlock pairs with the lock call above even though that call returned -1.
    vnc_unlock_framebuffer(c.get());
    int x, y;
    EXPECT_EQ(vnc_get_dirty_rect(c.get(), &x, &y, &w, &h), 0);
    EXPECT_EQ(vnc_get_clipboard_text(c.get(), nullptr, 0), 0);
    EXPECT_STREQ(vnc_version(), "1.4.0");
}

TEST(Handle, NullHandleAnswers) {
    int v = 0;
    uint32_t *px = nullptr;
    char buf[4];
    EXPECT_EQ(vnc_get_status(nullptr), VNC_STATUS_ERROR);
    vnc_destroy(nullptr);
    vnc_unlock_framebuffer(nullptr);
    EXPECT_EQ(vnc_disconnect(nullptr), -1);
    EXPECT_EQ(vnc_get_dimensions(nullptr, &v, &v), -1);
    EXPECT_EQ(vnc_lock_framebuffer(nullptr, &px, &v, &v, &v), -1);
    // A null handle gives 0 here, the same answer a fresh handle gives, and not -1.
    EXPECT_EQ(vnc_get_dirty_rect(nullptr, &v, &v, &v, &v), 0);
    EXPECT_EQ(vnc_send_pointer(nullptr, 1, 1, 0), -1);
    EXPECT_EQ(vnc_send_key(nullptr, 0x61, 1), -1);
    EXPECT_EQ(vnc_release_all_keys(nullptr), -1);
    EXPECT_EQ(vnc_type_text(nullptr, "a"), -1);
    EXPECT_EQ(vnc_send_client_cut_text(nullptr, "a", 1), -1);
    EXPECT_EQ(vnc_get_clipboard_text(nullptr, buf, 4), -1);
    // Placing another text first shows that the failing connect writes its own.
    set_error(nullptr, "before");
    EXPECT_EQ(vnc_connect(nullptr, "127.0.0.1", 5900, nullptr), -1);
    EXPECT_STREQ(vnc_last_error(), "Invalid connection arguments");
}

TEST(Handle, PlatformInitIgnoresSigpipe) {
    // The disposition belongs to the whole process, so it is reset first; making a handle must
    // then set it to ignore again.
    signal(SIGPIPE, SIG_DFL);
    vt::ClientPtr c = vt::make_client();
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    EXPECT_EQ(vnc_platform_net_init(), 0);
}

}  // namespace
