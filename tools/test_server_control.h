// Starting the library's loopback test server and collecting the events it records.
#ifndef VNCDRIVE_TOOL_TEST_SERVER_CONTROL_H
#define VNCDRIVE_TOOL_TEST_SERVER_CONTROL_H

#include <optional>
#include <string>
#include <string_view>

namespace tool {

// The names of the scripted modes, as --mode takes them; -1 for an unknown name.
int test_mode_from_name(std::string_view name);
std::string test_mode_names();  // "normal, bad-encoding, ..."

// Starts the server on 127.0.0.1 and returns its port; port 0 lets the system pick a free one.
// Throws a failure when the server cannot listen.
int start_test_server(int port, const std::optional<std::string> &password);

// Stops the server when it goes out of scope.
struct test_server_guard {
    test_server_guard() = default;
    test_server_guard(const test_server_guard &) = delete;
    test_server_guard &operator=(const test_server_guard &) = delete;
    ~test_server_guard();
};

// Accumulates exported events: each export empties the server's record, so the arrays of
// successive exports are joined into one.
class event_log {
   public:
    // Takes what the server recorded since the last call; returns the new events as a JSON
    // array, or "" when there were none.
    std::string take_new();
    int count() const { return count_; }
    std::string json() const { return "[" + joined_ + "]"; }

   private:
    std::string joined_;
    int count_ = 0;
};

}  // namespace tool

#endif
