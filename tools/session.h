// One client connection of the tool, on the library's public C interface, with a deadline on
// every wait, the pointer's state for the steps, and an ending that makes sure the server got
// everything sent.
#ifndef VNCDRIVE_TOOL_SESSION_H
#define VNCDRIVE_TOOL_SESSION_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address.h"
#include "cli.h"
#include "vnc_client.h"

namespace tool {

using clock = std::chrono::steady_clock;

clock::time_point deadline_after(double seconds);

// True once a connection attempt had to be left running past its time-out: the process must then
// end with _exit, since that attempt still uses its handle on another thread.
bool connect_thread_abandoned();

// The library's text for a handle: its own error, else the process-wide one.
std::string client_text(const vnc_client *client);

// What the server said in the most recent handshake of this process, as far as it got (kept
// also when the connection failed).
const vnc_server_info *last_server_info();

// Names of RFB security types, such as "VNC Authentication (2)".
std::string security_type_name(int type);
// Names of VeNCrypt sub-types, such as "X509Vnc (261)".
std::string vencrypt_subtype_name(uint32_t subtype);

// The security a connection asks for (--security, --tls, --tls-*, --user); empty types keep the
// library's default choice.
struct security_options {
    std::vector<int32_t> types;
    std::string ca_file;
    std::string server_name;
    bool allow_anonymous = false;
    std::optional<std::string> user;
};

// What the connection announces beyond the base protocol (vnc_set_features and the levels).
struct connect_settings {
    int32_t features = 0;
    int32_t compress_level = -1;
    int32_t jpeg_quality = -1;
    security_options security;
};

class session {
   public:
    // Connects within timeout_s. Without a password the library is told never to answer a
    // challenge with an empty one: when the server wants a password, it is asked for on the
    // terminal, or the connection fails. Throws a failure with the library's text.
    // settings: the extensions and Tight levels asked for (vnc_set_features, the levels).
    session(const server_address &address, const std::optional<std::string> &password,
            double timeout_s, const connect_settings &settings = {});
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    vnc_client *handle() const { return client_; }
    const server_address &address() const { return address_; }
    std::string name() const { return format_address(address_); }
    double timeout_s() const { return timeout_s_; }

    // Throws a failure with the library's text when the connection has ended.
    void check_alive() const;
    // Throws the failure for a send call that failed.
    [[noreturn]] void send_failed(const std::string &what) const;

    // Waits (once per session) until the first update has been applied: changes have arrived
    // and their bounding box covers the screen or has stopped growing for a moment.
    void wait_first_update(clock::time_point deadline);
    region screen() const;

    // Copies the pixels (0xXXRRGGBB) and size of the framebuffer.
    std::vector<uint32_t> snapshot(int &width, int &height) const;

    // Pointer events, refused (usage failure) outside the screen; the position and buttons
    // are kept for the steps that press or scroll where the pointer is.
    void pointer(int x, int y, int buttons);
    void buttons(int buttons) { pointer(pointer_x_, pointer_y_, buttons); }
    int pointer_buttons() const { return buttons_; }

    // Waits up to ms milliseconds until the server has answered a request sent now; throws a
    // failure when the connection has ended or the answer did not come in time.
    void sync_within(int ms);

    // Keys go as scancodes from now on: waits (within the time-out) for the server's
    // acknowledgement, and throws a failure when it does not take them.
    void use_scancodes();
    bool scancodes() const { return scancodes_; }
    // One key event: with scancodes the key's scancode when the US table has one.
    void key(uint32_t keysym, bool down);

    // Input went out: finish() then waits for the server to confirm it.
    void mark_sent() { sent_ = true; }

    // Ends the connection so that everything sent reaches the server: after input, first waits
    // (within the time-out) until the server has answered a request sent behind it, so it has
    // handled that input. Throws a failure when that cannot be confirmed.
    void finish();

   private:
    void connect_within(const std::optional<std::string> &password, clock::time_point deadline);
    std::string connect_failure_text(const std::string &library) const;

    // Destroys the handle unless a connection attempt still uses it on another thread.
    struct handle_deleter {
        void operator()(vnc_client *client) const;
    };

    server_address address_;
    double timeout_s_;
    std::unique_ptr<vnc_client, handle_deleter> owned_;
    vnc_client *client_ = nullptr;
    bool first_update_seen_ = false;
    bool sent_ = false;
    int pointer_x_ = 0, pointer_y_ = 0, buttons_ = 0;
    bool scancodes_ = false;
};

}  // namespace tool

#endif
