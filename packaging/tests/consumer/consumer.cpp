// Checks an installed vncdrive from C++ through vnc_client.hpp.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vnc_client.hpp>

int main() {
    try {
        // Declared before the client, so on a return or an exception the client is destroyed
        // first, while the server object still exists.
        vnc::test_server server = vnc::test_server::on_free_port();
        vnc::client client;
        client.connect("127.0.0.1", server.port());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The deadline is tested only after an empty poll; the exception ends in the handler
        // below, with exit code 1.
        while (!client.take_dirty_rect()) {
            if (std::chrono::steady_clock::now() > deadline) throw vnc::error("wait", "no update");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The mask drops the top byte, leaving red 8 * 3, green 8 * 5 and blue 255.
        std::uint32_t pixel = client.lock_framebuffer().pixel(5, 3) & 0xFFFFFFu;
        if (pixel != 0x1828FFu) {
            std::fprintf(stderr, "unexpected pixel %06x\n", static_cast<unsigned>(pixel));
            return 1;
        }
        if (vnc::version() != VNCDRIVE_EXPECTED_VERSION) {
            std::fprintf(stderr, "unexpected version %s\n", std::string(vnc::version()).c_str());
            return 1;
        }
        // A __cplusplus of 201703 becomes 2017, then 17.
        std::printf("consumer_cpp ok: C++%ld, version %s, pixel (5,3) = %06x\n",
                    (long)(__cplusplus / 100 % 100), std::string(vnc::version()).c_str(),
                    static_cast<unsigned>(pixel));
        return 0;
    } catch (const vnc::error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
