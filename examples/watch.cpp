// Connects to a VNC server through the C++ wrapper (C++17 is enough), reports each changed area
// for a moment, then clicks. Without arguments it uses the library's loopback test server.
//
//   watch_cpp [HOST PORT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vnc_client.hpp>

int main(int argc, char **argv) try {
    std::optional<vnc::test_server> server;
    std::string host = "127.0.0.1";
    int port;
    if (argc > 2) {
        host = argv[1];
        port = std::atoi(argv[2]);
    } else {
        server.emplace(vnc::test_server::on_free_port());
        port = server->port();
    }
    vnc::client client;
    client.connect(host, port);  // throws vnc::error with the library's text
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int changes = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (auto r = client.take_dirty_rect()) {
            ++changes;
            std::printf("changed: %d,%d %dx%d\n", r->x, r->y, r->width, r->height);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    {
        vnc::framebuffer_lock fb = client.lock_framebuffer();  // unlocked at the brace
        std::printf("screen %dx%d, pixel (5,3) = %06x, %d changes\n", fb.width(), fb.height(),
                    static_cast<unsigned>(fb.pixel(5, 3) & 0xFFFFFF), changes);
    }
    client.send_pointer(56, 56, 1);
    client.send_pointer(56, 56, 0);
    return changes > 0 ? 0 : 1;
} catch (const vnc::error &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
