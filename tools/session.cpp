#include "session.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "cli.h"
#include "password.h"

namespace tool {
namespace {

std::atomic<bool> s_abandoned{false};

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(5);
// A first update arrives as several rectangles back to back; once its bounding box has not grown
// for this long, the update is taken to be complete.
constexpr auto UPDATE_SETTLE_TIME = std::chrono::milliseconds(150);
// Measured under 12 parallel loops of key commands: without a pause 7 of 1200 runs lost their
// last events, with 50 ms none of 1200 did.
constexpr const char *AUTH_FAILED_TEXT = "VNC Authentication failed";

std::string library_text() {
    const char *text = vnc_last_error();
    return text != nullptr && *text != '\0' ? text : "no reason given by the library";
}

std::string seconds_text(double s) {
    std::ostringstream out;
    out << s << " s";
    return out.str();
}

// What the connecting thread and the waiting one share; the thread may outlive the wait.
struct connect_attempt {
    vnc_client *client;
    std::string host;
    int port;
    std::optional<std::string> password;
    std::promise<std::pair<int, std::string>> done;
};

}  // namespace

clock::time_point deadline_after(double seconds) {
    return clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

bool connect_thread_abandoned() {
    return s_abandoned.load();
}

session::session(const server_address &address, const std::optional<std::string> &password,
                 double timeout_s)
    : address_(address), timeout_s_(timeout_s) {
    owned_.reset(vnc_create());
    client_ = owned_.get();
    if (client_ == nullptr) throw failure(EXIT_FAILED, "cannot create a client: " + library_text());
    clock::time_point deadline = deadline_after(timeout_s);
    try {
        connect_within(password, deadline);
    } catch (const failure &f) {
        bool retry = !password && f.code == EXIT_FAILED &&
                     std::string_view(f.what()).find(AUTH_FAILED_TEXT) != std::string_view::npos;
        if (!retry) throw;
        std::optional<std::string> asked = ask_password("Password for " + name() + ": ");
        if (!asked) {
            throw failure(EXIT_FAILED, std::string(f.what()) +
                                           " (the server wants a password: give it with "
                                           "--password-file FILE or VNC_PASSWORD)");
        }
        connect_within(asked, deadline_after(timeout_s));
    }
}

void session::handle_deleter::operator()(vnc_client *client) const {
    if (!s_abandoned.load()) vnc_destroy(client);
}

void session::connect_within(const std::optional<std::string> &password,
                             clock::time_point deadline) {
    // vnc_connect blocks for as long as the system's TCP connect takes, so it runs on a thread of
    // its own and the wait for it is bounded here.
    auto attempt = std::make_shared<connect_attempt>();
    attempt->client = client_;
    attempt->host = address_.host;
    attempt->port = address_.port;
    attempt->password = password;
    std::future<std::pair<int, std::string>> result = attempt->done.get_future();
    std::thread([attempt] {
        const char *pw = attempt->password ? attempt->password->c_str() : nullptr;
        int rc = vnc_connect(attempt->client, attempt->host.c_str(), attempt->port, pw);
        attempt->done.set_value({rc, rc == 0 ? std::string() : library_text()});
    }).detach();
    if (result.wait_until(deadline) != std::future_status::ready) {
        s_abandoned.store(true);
        throw failure(EXIT_TIMEOUT,
                      "timed out after " + seconds_text(timeout_s_) + " connecting to " + name());
    }
    auto [rc, text] = result.get();
    if (rc != 0) throw failure(EXIT_FAILED, "cannot connect to " + name() + ": " + text);
}

void session::check_alive() const {
    int status = vnc_get_status(client_);
    if (status == VNC_STATUS_CONNECTED) return;
    throw failure(EXIT_FAILED,
                  "connection to " + name() + " ended: " +
                      (status == VNC_STATUS_ERROR ? library_text() : std::string("disconnected")));
}

region session::wait_first_update(clock::time_point deadline) {
    int width = 0, height = 0;
    vnc_get_dimensions(client_, &width, &height);
    bool seen = false;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    clock::time_point last_growth{};
    for (;;) {
        int x, y, w, h;
        if (vnc_get_dirty_rect(client_, &x, &y, &w, &h) == 1) {
            if (!seen) {
                x0 = x, y0 = y, x1 = x + w, y1 = y + h;
                seen = true;
                last_growth = clock::now();
            } else if (x < x0 || y < y0 || x + w > x1 || y + h > y1) {
                x0 = std::min(x0, x), y0 = std::min(y0, y);
                x1 = std::max(x1, x + w), y1 = std::max(y1, y + h);
                last_growth = clock::now();
            }
        }
        check_alive();
        vnc_get_dimensions(client_, &width, &height);
        bool whole_screen = seen && x0 == 0 && y0 == 0 && x1 >= width && y1 >= height;
        if (whole_screen || (seen && clock::now() - last_growth >= UPDATE_SETTLE_TIME))
            return region{0, 0, width, height};
        if (clock::now() >= deadline) {
            throw failure(EXIT_TIMEOUT, "no screen update from " + name() + " within " +
                                            seconds_text(timeout_s_));
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

std::vector<uint32_t> session::snapshot(int &width, int &height) const {
    uint32_t *pixels = nullptr;
    int stride = 0;
    std::vector<uint32_t> copy;
    // The lock is held on return whatever the result, so it is released on every path.
    int rc = vnc_lock_framebuffer(client_, &pixels, &stride, &width, &height);
    if (rc == 0 && pixels != nullptr) {
        copy.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
        for (int row = 0; row < height; ++row) {
            std::memcpy(copy.data() + static_cast<size_t>(row) * static_cast<size_t>(width),
                        reinterpret_cast<const uint8_t *>(pixels) +
                            static_cast<size_t>(row) * static_cast<size_t>(stride),
                        static_cast<size_t>(width) * 4);
        }
    } else {
        width = height = 0;
    }
    vnc_unlock_framebuffer(client_);
    return copy;
}

}  // namespace tool
