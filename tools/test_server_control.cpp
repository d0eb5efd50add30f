/*
 * Wraps the library's loopback test server, which is reached through calls without a handle, so
 * starting, reading events and stopping all concern the same server. A caller starts it, keeps a
 * guard alive for as long as it should run, and calls take_new repeatedly; each call drains the
 * server's record and appends it to the log. Mode names are translated through one table.
 */
#include "test_server_control.h"

#include <algorithm>
#include <array>

#include "cli.h"
#include "vnc_client.h"

namespace tool {
namespace {

struct mode_name {
    std::string_view name;
    int mode;
};

constexpr std::array MODES = {
    mode_name{"normal", VNC_TEST_MODE_NORMAL},
    mode_name{"bad-encoding", VNC_TEST_MODE_BAD_ENCODING},
    mode_name{"rre-overflow", VNC_TEST_MODE_RRE_OVERFLOW},
    mode_name{"huge-cut-text", VNC_TEST_MODE_HUGE_CUT_TEXT},
    mode_name{"zero-size", VNC_TEST_MODE_ZERO_SIZE},
    mode_name{"truncated-raw", VNC_TEST_MODE_TRUNCATED_RAW},
};

// Holds the longest record the server can export (256 pointer events).
constexpr int EVENTS_BUFFER_SIZE = 10242;

}  // namespace

int test_mode_from_name(std::string_view name) {
    auto it = std::find_if(MODES.begin(), MODES.end(),
                           [&](const mode_name &m) { return m.name == name; });
    return it == MODES.end() ? -1 : it->mode;
}

std::string test_mode_names() {
    std::string names;
    for (const mode_name &m : MODES) names += (names.empty() ? "" : ", ") + std::string(m.name);
    return names;
}

int start_test_server(int port, const std::optional<std::string> &password) {
    if (vnc_test_server_start(port, password ? password->c_str() : nullptr) == 0)
        return vnc_test_server_port();
    // With port 0 the system chooses, so the message cannot blame a port in use.
    if (port == 0)
        throw failure(EXIT_FAILED, "cannot start the test server: no free port on 127.0.0.1");
    throw failure(EXIT_FAILED, "cannot start the test server on 127.0.0.1 port " +
                                   std::to_string(port) + " (is the port in use?)");
}

test_server_guard::~test_server_guard() {
    vnc_test_server_stop();
}

std::string event_log::take_new() {
    std::string buf(EVENTS_BUFFER_SIZE, '\0');
    int n = vnc_test_server_get_events(buf.data(), EVENTS_BUFFER_SIZE);
    if (n <= 2) return "";  // "[]", or nothing exported
    buf.resize(static_cast<size_t>(n));
    // Dropping the brackets turns "[{..},{..}]" into a bare list that can be joined to earlier
    // batches with a comma; json() puts one pair back.
    std::string inner = buf.substr(1, buf.size() - 2);
    // Takes one opening brace per event, so the count holds only while events contain no nested
    // objects and no braces in strings.
    count_ += static_cast<int>(std::count(inner.begin(), inner.end(), '{'));
    joined_ += (joined_.empty() ? "" : ",") + inner;
    return buf;
}

}  // namespace tool
