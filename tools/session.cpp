/*
 * Opens one connection to a VNC server for the tool and carries input, screen reads and an orderly
 * ending over it. The constructor configures the client handle first and then runs connect_within,
 * a second time if a password had to be asked for. The connect call runs on a detached thread, so
 * a time-out leaves it behind and sets a process-wide flag that stops the handle from being
 * destroyed. Later steps use the same handle; when a call fails they mostly ask check_alive first,
 * so an ended connection is reported as such and not as a time-out. Input counts towards the wait
 * in finish() only after mark_sent().
 */
#include "session.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "password.h"

namespace tool {
namespace {

// Set when a wait for the connecting thread runs out and never cleared, so from then on
// handle_deleter destroys no client in this process.
std::atomic<bool> s_abandoned{false};
// Overwritten by each connection attempt that ends in time, so a pointer from last_server_info()
// shows the newest result and not a copy of an older one. An attempt that times out leaves this
// and s_info_valid as they were.
vnc_server_info s_info{};
bool s_info_valid = false;

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(5);
// A first update arrives as several rectangles back to back; once its bounding box has not grown
// for this long, the update is taken to be complete.
constexpr auto UPDATE_SETTLE_TIME = std::chrono::milliseconds(150);
// Searched for in the library's error text to decide whether to ask for a password, so it has to
// match the library's wording.
constexpr const char *NEEDS_PASSWORD_TEXT = "requires a password";
constexpr const char *NO_SECURITY_TYPE_TEXT = "security type";
// A display number this large is most likely a port written with one colon.
constexpr int DISPLAY_LOOKS_LIKE_PORT = 5800;

// What the connecting thread and the waiting one share; the thread may outlive the wait.
struct connect_attempt {
    // Not owned here. It stays valid for a thread left behind because handle_deleter skips the
    // destroy once s_abandoned is set.
    vnc_client *client;
    std::string host;
    int port;
    // A copy, like the host, because the session and the caller's strings may be gone while the
    // thread still reads them.
    std::optional<std::string> password;
    std::promise<int> done;
};

std::string os_error_text(int err) {
    switch (err) {
        case ECONNREFUSED:
            return "connection refused (nothing listens on that port)";
        case ETIMEDOUT:
            return "timed out (no answer from that host)";
        case EHOSTUNREACH:
            return "host unreachable";
        case ENETUNREACH:
            return "network unreachable";
        default:
            return std::strerror(err);
    }
}

}  // namespace

// Whole microseconds are kept: 0.5 becomes 500000. The clock is steady, so setting the system time
// does not move a deadline.
clock::time_point deadline_after(double seconds) {
    return clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

const vnc_server_info *last_server_info() {
    return s_info_valid ? &s_info : nullptr;
}

bool connect_thread_abandoned() {
    return s_abandoned.load();
}

// A null handle, or one whose own text is null or empty, falls through to the process-wide text,
// and the result is never empty.
std::string client_text(const vnc_client *client) {
    const char *own = client != nullptr ? vnc_client_error(client) : nullptr;
    if (own != nullptr && *own != '\0') return own;
    const char *text = vnc_last_error();
    return text != nullptr && *text != '\0' ? text : "no reason given by the library";
}

std::string vencrypt_subtype_name(uint32_t subtype) {
    static constexpr const char *NAMES[] = {"Plain",     "TLSNone",  "TLSVnc",
                                            "TLSPlain",  "X509None", "X509Vnc",
                                            "X509Plain", "TLSSASL",  "X509SASL"};
    const std::string number = " (" + std::to_string(subtype) + ")";
    // The table starts at 256, so 261 picks index 5 and gives "X509Vnc (261)". The upper bound
    // follows the table's length; numbers below 256 are named as plain security types, and those
    // past the end become "unknown".
    if (subtype >= 256 && subtype < 256 + std::size(NAMES)) return NAMES[subtype - 256] + number;
    if (subtype < 256) return security_type_name(static_cast<int>(subtype));
    return "unknown" + number;
}

std::string security_type_name(int type) {
    struct named {
        int type;
        const char *name;
    };
    static constexpr named NAMES[] = {
        {1, "None"},
        {2, "VNC Authentication"},
        {5, "RSA-AES"},
        {6, "RSA-AES unencrypted"},
        {13, "RSA-AES two-step"},
        {16, "Tight"},
        {18, "TLS"},
        {19, "VeNCrypt"},
        {20, "SASL"},
        {21, "MD5 hash"},
        {22, "xvp"},
        {23, "Secure Tunnel"},
        {24, "Integrated SSH"},
        {30, "Diffie-Hellman"},
        {113, "MSLogonII"},
        {129, "RSA-AES-256"},
        {130, "RSA-AES-256 unencrypted"},
        {133, "RSA-AES-256 two-step"},
    };
    // A linear search: 19 gives "VeNCrypt (19)", while a number missing from the table, such as 7,
    // gives "type 7".
    for (const named &n : NAMES)
        if (n.type == type) return std::string(n.name) + " (" + std::to_string(type) + ")";
    return "type " + std::to_string(type);
}

session::session(const server_address &address, const std::optional<std::string> &password,
                 double timeout_s, const connect_settings &settings)
    : address_(address), timeout_s_(timeout_s) {
    // The handle is owned from the first moment: if a later step of this constructor throws,
    // ~session does not run, but the owned_ member is still destroyed and releases it.
    owned_.reset(vnc_create());
    client_ = owned_.get();
    if (client_ == nullptr)
        throw failure(EXIT_FAILED, "cannot create a client: " + client_text(nullptr));
    // With no types listed, the CA file, server name and anonymous setting are not passed on
    // either.
    if (!settings.security.types.empty()) {
        vnc_set_security_types(client_, settings.security.types.data(),
                               static_cast<int>(settings.security.types.size()));
        vnc_set_tls_options(client_, settings.security.ca_file.c_str(),
                            settings.security.server_name.c_str(),
                            settings.security.allow_anonymous ? 1 : 0);
    }
    if (settings.security.user) {
        // Plain sends the connection's password.
        if (vnc_set_credentials(client_, settings.security.user->c_str(), nullptr) != 0)
            throw usage_error("--user: " + client_text(client_));
    }
    if (vnc_set_features(client_, settings.features) != 0 ||
        vnc_set_tight_levels(client_, settings.compress_level, settings.jpeg_quality) != 0)
        throw failure(EXIT_USAGE, client_text(client_));
    // Without a password, a server that wants one gets no guessed empty answer, which would count
    // against this client in the server's failure limit.
    vnc_set_refuse_empty_password(client_, password ? 0 : 1);
    if (password) warn_if_truncated(*password);
    try {
        connect_within(password, deadline_after(timeout_s));
    } catch (const failure &f) {
        // Asking is worthwhile only if no password was given and the library names that as the
        // reason. A time-out carries another code and is rethrown as it is.
        bool ask = !password && f.code == EXIT_FAILED &&
                   client_text(client_).find(NEEDS_PASSWORD_TEXT) != std::string::npos;
        if (!ask) throw;
        std::optional<std::string> asked = ask_password("Password for " + name() + ": ");
        if (!asked) {
            throw failure(EXIT_FAILED, "cannot connect to " + name() +
                                           ": the server requires a password: give it with "
                                           "--password-file FILE or VNC_PASSWORD");
        }
        warn_if_truncated(*asked);
        vnc_set_refuse_empty_password(client_, 0);
        // The deadline is computed anew, so the time spent typing the password does not use up the
        // second attempt.
        connect_within(asked, deadline_after(timeout_s));
    }
}

void session::handle_deleter::operator()(vnc_client *client) const {
    // Leaking the client is deliberate here: the thread left behind may still be inside
    // vnc_connect with it.
    if (!s_abandoned.load()) vnc_destroy(client);
}

std::string session::connect_failure_text(const std::string &library) const {
    std::string text = library;
    if (int err = vnc_client_os_error(client_); err != 0) text += ": " + os_error_text(err);
    vnc_server_info info{};
    info.size = sizeof info;
    // Lists the offer only if the handshake got far enough to receive one. For types 2 and 19 the
    // text gains "the server offers VNC Authentication (2), VeNCrypt (19)" and, because of the 19,
    // the hint about --tls.
    if (text.find(NO_SECURITY_TYPE_TEXT) != std::string::npos &&
        vnc_get_server_info(client_, &info) == 0 && info.security_type_count > 0) {
        std::string offered;
        for (int i = 0; i < info.security_type_count && i < 255; ++i)
            offered += (i ? ", " : "") + security_type_name(info.security_types[i]);
        bool vencrypt = false;
        for (int i = 0; i < info.security_type_count && i < 255; ++i)
            vencrypt |= info.security_types[i] == VNC_SECURITY_VENCRYPT;
        text += " (the server offers " + offered +
                "; this client speaks None (1) and VNC "
                "Authentication (2)" +
                (vencrypt ? ", and VeNCrypt (19) with --tls or --security" : "") + ")";
    }
    if (text.find("No compatible VeNCrypt sub-type") != std::string::npos &&
        vnc_get_server_info(client_, &info) == 0 && info.vencrypt_subtype_count > 0) {
        std::string offered;
        bool anonymous = false;
        for (int i = 0; i < info.vencrypt_subtype_count && i < 255; ++i) {
            offered += (i ? ", " : "") + vencrypt_subtype_name(info.vencrypt_subtypes[i]);
            // A range test is enough because the three anonymous TLS sub-types are consecutive,
            // 257 to 259 in the name table. One of them in the offer is enough for the
            // --tls-anonymous hint.
            anonymous |= info.vencrypt_subtypes[i] >= VNC_SECURITY_TLS_NONE &&
                         info.vencrypt_subtypes[i] <= VNC_SECURITY_TLS_PLAIN;
        }
        text += " (it offers " + offered + ")";
        if (anonymous) text += "; --tls-anonymous allows the anonymous TLS ones";
    }
    if (text.find("anonymous TLS is not allowed") != std::string::npos)
        text += "; --tls-anonymous allows it";
    // For example, host:5901 is read as display 5901, and the note then suggests host::5901.
    if (address_.display >= DISPLAY_LOOKS_LIKE_PORT) {
        text += "; note: " + address_.host + ":" + std::to_string(address_.display) +
                " means display " + std::to_string(address_.display) + ", port " +
                std::to_string(address_.port) + ": for port " + std::to_string(address_.display) +
                " write " + address_.host + "::" + std::to_string(address_.display);
    }
    return text;
}

void session::connect_within(const std::optional<std::string> &password,
                             clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    // The cast to milliseconds truncates, so 1 is added: 2499.6 ms left becomes 2500. The upper
    // cap keeps the value within an int, and the lower one keeps a passed deadline from giving
    // zero or a negative time.
    vnc_set_connect_timeout(
        client_, std::max(1, static_cast<int>(std::min<long long>(left.count() + 1, 1LL << 30))));
    // vnc_connect may block for as long as the system's TCP connect takes, so it runs on a thread
    // of its own and the wait for it is bounded here.
    auto attempt = std::make_shared<connect_attempt>();
    attempt->client = client_;
    attempt->host = address_.host;
    attempt->port = address_.port;
    attempt->password = password;
    std::future<int> result = attempt->done.get_future();
    // The lambda holds its own shared_ptr, so the attempt lives until both sides are done with it.
    // The thread is detached because joining it would wait as long as the connect itself.
    std::thread([attempt] {
        // Null means that no password was given, which stays distinct from an empty one.
        const char *pw = attempt->password ? attempt->password->c_str() : nullptr;
        attempt->done.set_value(
            vnc_connect(attempt->client, attempt->host.c_str(), attempt->port, pw));
    }).detach();
    if (result.wait_until(deadline) != std::future_status::ready) {
        // Must come before the throw: when this unwinds the constructor, handle_deleter runs and
        // has to see the flag.
        s_abandoned.store(true);
        std::string text =
            "timed out after " + seconds_text(timeout_s_) + " connecting to " + name();
        if (address_.display >= DISPLAY_LOOKS_LIKE_PORT) text = connect_failure_text(text);
        throw failure(EXIT_TIMEOUT, text);
    }
    // The promise is fulfilled only after vnc_connect has returned, so the thread no longer uses
    // the client here. The server's details are fetched before the result is looked at, which
    // keeps them for failed connections too.
    s_info = vnc_server_info{};
    s_info.size = sizeof s_info;
    s_info_valid = vnc_get_server_info(client_, &s_info) == 0;
    if (result.get() != 0) {
        throw failure(EXIT_FAILED, "cannot connect to " + name() + ": " +
                                       connect_failure_text(client_text(client_)));
    }
}

void session::sync_within(int ms) {
    // A failed sync has two possible causes: check_alive throws if the connection has ended, and
    // only otherwise is it reported as a time-out.
    if (vnc_sync(client_, ms) != 0) {
        check_alive();
        throw failure(EXIT_TIMEOUT, "timed out waiting for " + name() + " to answer");
    }
}

void session::use_scancodes() {
    // The acknowledgement comes with the server's first updates: once a request sent after
    // SetEncodings is answered, it has come or will not.
    sync_within(std::max(1, static_cast<int>(std::min(timeout_s_ * 1000, 1e9))));
    if ((vnc_get_server_features(client_) & VNC_FEATURE_QEMU_KEYS) == 0)
        throw failure(EXIT_FAILED, name() +
                                       " does not take scancodes (QEMU Extended Key Event); "
                                       "type without --scancodes");
    vnc_set_scancode_typing(client_, 1);
    // Set only after the server has shown the feature; a failure above leaves key() sending plain
    // keysyms.
    scancodes_ = true;
}

void session::key(uint32_t keysym, bool down) {
    // -1 stands for "no scancode". A key without a positive scancode is sent by keysym alone, even
    // in scancode mode.
    const int32_t scancode = scancodes_ ? vnc_scancode_from_keysym(keysym, nullptr) : -1;
    const int r = scancode > 0 ? vnc_send_key_scancode(
                                     client_, keysym, static_cast<uint32_t>(scancode), down ? 1 : 0)
                               : vnc_send_key(client_, keysym, down ? 1 : 0);
    if (r != 0) send_failed("the key");
}

void session::check_alive() const {
    int status = vnc_get_status(client_);
    if (status == VNC_STATUS_CONNECTED) return;
    throw failure(EXIT_FAILED, "connection to " + name() + " ended: " +
                                   (status == VNC_STATUS_ERROR ? client_text(client_)
                                                               : std::string("disconnected")));
}

void session::send_failed(const std::string &what) const {
    check_alive();  // throws with the library's text when the connection has ended
    throw failure(EXIT_FAILED, "cannot send " + what + " to " + name());
}

// Polls for changed rectangles, at most one per pass, and grows a bounding box around them.
// Success is remembered, so later calls return at once, without checking the connection.
void session::wait_first_update(clock::time_point deadline) {
    if (first_update_seen_) return;
    int width = 0, height = 0;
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
                // Only growth restarts the settle time; a rectangle inside the box does not. If
                // the box last grew at 40 ms, the update counts as complete from 190 ms on.
                x0 = std::min(x0, x), y0 = std::min(y0, y);
                x1 = std::max(x1, x + w), y1 = std::max(y1, y + h);
                last_growth = clock::now();
            }
        }
        check_alive();
        vnc_get_dimensions(client_, &width, &height);
        // The size is read again on each pass, so a resize while waiting is taken into account.
        // Only the box is compared: on a 1024x768 screen, rectangles in two opposite corners
        // already count as the whole.
        bool whole_screen = seen && x0 == 0 && y0 == 0 && x1 >= width && y1 >= height;
        if (whole_screen || (seen && clock::now() - last_growth >= UPDATE_SETTLE_TIME)) {
            first_update_seen_ = true;
            return;
        }
        // Tested after completion, so an update that completes on the last pass still succeeds.
        // One that is still growing at the deadline fails like one that never came.
        if (clock::now() >= deadline) {
            throw failure(EXIT_TIMEOUT, "no screen update from " + name() + " within " +
                                            seconds_text(timeout_s_));
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

region session::screen() const {
    region r;
    vnc_get_dimensions(client_, &r.w, &r.h);
    return r;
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
            // The stride is in bytes and may exceed the row's pixels, while the copy is packed.
            // With width 100 and stride 448, row 2 is read from byte 896 and written at pixel 200,
            // 400 bytes long.
            std::memcpy(copy.data() + static_cast<size_t>(row) * static_cast<size_t>(width),
                        reinterpret_cast<const uint8_t *>(pixels) +
                            static_cast<size_t>(row) * static_cast<size_t>(stride),
                        static_cast<size_t>(width) * 4);
        }
    } else {
        // A failed lock does not throw: the caller gets an empty vector and a size of 0 by 0.
        width = height = 0;
    }
    vnc_unlock_framebuffer(client_);
    return copy;
}

void session::pointer(int x, int y, int buttons) {
    region s = screen();
    if (!s.contains(x, y)) {
        throw usage_error("the point " + std::to_string(x) + "," + std::to_string(y) +
                          " lies outside the " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                          " screen of " + name());
    }
    if (vnc_send_pointer(client_, x, y, buttons) != 0) send_failed("the pointer");
    // Kept only after the send succeeded, so buttons() repeats the last position that was really
    // sent, or 0,0 before the first.
    pointer_x_ = x, pointer_y_ = y, buttons_ = buttons;
}

void session::finish() {
    check_alive();
    // Neither key() nor pointer() sets this flag; whoever sends input has to call mark_sent(), or
    // the connection is closed without waiting for a confirmation.
    if (sent_) {
        // A server handles one client's messages in order: once it has answered the update
        // request sent after the input, it has handled the input too.
        const int timeout_ms = static_cast<int>(std::min(timeout_s_ * 1000, 1e9)) + 1;
        if (vnc_sync(client_, timeout_ms) != 0) {
            check_alive();
            throw failure(EXIT_TIMEOUT,
                          name() + " did not confirm within " + seconds_text(timeout_s_) +
                              " that it handled the input sent: " + client_text(client_));
        }
    }
    // The library's disconnect stops sending, reads until the server has closed its side and
    // only then closes: what was sent is not thrown away by a reset.
    vnc_disconnect(client_);
}

}  // namespace tool
