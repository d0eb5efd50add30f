// One client connection of the tool, on the library's public C interface, with a deadline on
// every wait.
#ifndef VNCDRIVE_TOOL_SESSION_H
#define VNCDRIVE_TOOL_SESSION_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address.h"
#include "vnc_client.h"

namespace tool {

using clock = std::chrono::steady_clock;

clock::time_point deadline_after(double seconds);

// True once a connection attempt had to be left running past its time-out: the process must then
// end with _exit, since that attempt still uses its handle on another thread.
bool connect_thread_abandoned();

struct region {
    int x = 0, y = 0, w = 0, h = 0;
};

class session {
   public:
    // Connects within timeout_s. Without a password it first tries none and, if the server asks
    // for one, prompts on the terminal when there is one. Throws a failure with the library's text.
    session(const server_address &address, const std::optional<std::string> &password,
            double timeout_s);
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    vnc_client *handle() const { return client_; }
    const server_address &address() const { return address_; }
    std::string name() const { return format_address(address_); }

    // Throws a failure with the library's text when the connection has ended.
    void check_alive() const;

    // Waits until the first update has been applied: changes have arrived and their bounding box
    // covers the screen or has stopped growing for a moment. Returns the screen size.
    region wait_first_update(clock::time_point deadline);

    // Copies the pixels (0xXXRRGGBB) and size of the framebuffer.
    std::vector<uint32_t> snapshot(int &width, int &height) const;

   private:
    void connect_within(const std::optional<std::string> &password, clock::time_point deadline);

    // Destroys the handle unless a connection attempt still uses it on another thread.
    struct handle_deleter {
        void operator()(vnc_client *client) const;
    };

    server_address address_;
    double timeout_s_;
    std::unique_ptr<vnc_client, handle_deleter> owned_;
    vnc_client *client_ = nullptr;
};

}  // namespace tool

#endif
