// vncdrive for C++: a header-only wrapper over the C interface of vnc_client.h.
//
//   vnc::client c;                        // vnc_create; vnc_destroy when it goes out of scope
//   c.connect("127.0.0.1", 5900);         // throws vnc::error with the library's text
//   if (auto r = c.take_dirty_rect()) {
//       vnc::framebuffer_lock fb = c.lock_framebuffer();  // released when fb goes out of scope
//       std::uint32_t p = fb.pixel(r->x, r->y);           // 0xXXRRGGBB
//   }
//
// Exceptions are thrown by this header only; nothing crosses into or out of the C library.
#ifndef VNC_CLIENT_HPP
#define VNC_CLIENT_HPP

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vnc_client.h"

namespace vnc {

// A failed operation: what() is "<operation>: <reason>", where the reason is the library's own
// error text whenever the library reported one. The sends are the exception: send_pointer,
// send_key and send_clipboard give "not connected" or "the connection failed while sending" (as
// type_text and send_key_combo do once the connection is gone), and failure() tells why a
// connection ended.
class error : public std::runtime_error {
   public:
    error(std::string_view operation, std::string_view reason)
        : std::runtime_error(std::string(operation) + ": " + std::string(reason)),
          reason_(reason) {}
    const std::string &reason() const noexcept { return reason_; }

   private:
    std::string reason_;
};

namespace detail {
// Copies the process-wide text at once: the library keeps it only until this thread asks again.
inline std::string library_error_text() {
    const char *text = vnc_last_error();
    return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown error");
}

// The handle's own text first: it holds what the process-wide one may lack, such as a server's
// reason for refusing the connection, and no other handle's later failure replaces it.
inline std::string client_error_text(const vnc_client *handle) {
    const char *text = vnc_client_error(handle);
    return text != nullptr && *text != '\0' ? std::string(text) : library_error_text();
}

// The C interface takes NUL-terminated text, so a NUL inside would silently cut it short.
inline std::string c_text(std::string_view text, std::string_view operation) {
    if (text.find('\0') != std::string_view::npos)
        throw error(operation, "text contains a NUL byte");
    return std::string(text);
}

// A wait as the C calls take it: whole milliseconds from 0 to INT32_MAX.
inline int wait_ms(std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    return static_cast<int>(ms > INT32_MAX ? INT32_MAX : ms < 0 ? 0 : ms);
}
}  // namespace detail

enum class status : std::int32_t {
    disconnected = VNC_STATUS_DISCONNECTED,
    connecting = VNC_STATUS_CONNECTING,
    connected = VNC_STATUS_CONNECTED,
    error = VNC_STATUS_ERROR,
};

struct rect {
    int x = 0, y = 0, width = 0, height = 0;
    // Written out, not defaulted, so that the header stays usable from C++17.
    friend bool operator==(const rect &a, const rect &b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    }
    friend bool operator!=(const rect &a, const rect &b) { return !(a == b); }
};

struct size {
    int width = 0, height = 0;
    friend bool operator==(const size &a, const size &b) {
        return a.width == b.width && a.height == b.height;
    }
    friend bool operator!=(const size &a, const size &b) { return !(a == b); }
};

struct point {
    int x = 0, y = 0;
    friend bool operator==(const point &a, const point &b) { return a.x == b.x && a.y == b.y; }
    friend bool operator!=(const point &a, const point &b) { return !(a == b); }
};

// The pointer's shape: width * height pixels 0xAARRGGBB (alpha 0xFF or 0), and the hotspot, the
// pixel that sits at the pointer's position. Empty (0 x 0) when the server hides the pointer.
struct cursor {
    int width = 0, height = 0;
    int hot_x = 0, hot_y = 0;
    std::vector<std::uint32_t> pixels;
};

inline std::string_view version() noexcept {
    return vnc_version();
}

// The keysym of a key name ("Page_Down", "KP_Enter", "a", "0xff0d", "ctrl"); throws for a name
// that is none.
inline std::uint32_t keysym_from_name(std::string_view name) {
    std::string n = detail::c_text(name, "keysym_from_name");
    std::int32_t keysym = vnc_keysym_from_name(n.c_str());
    if (keysym < 0) throw error("keysym_from_name", detail::library_error_text());
    return static_cast<std::uint32_t>(keysym);
}

// A keysym's key on a US PC keyboard: its XT scancode (0xE0-prefixed codes as 0x80 | code) and
// whether the keysym needs Shift there. Nothing for a keysym without a key.
struct us_key {
    std::uint32_t scancode = 0;
    bool shift = false;
};
inline std::optional<us_key> scancode_from_keysym(std::uint32_t keysym) noexcept {
    int shift = 0;
    std::int32_t code = vnc_scancode_from_keysym(keysym, &shift);
    if (code < 0) return std::nullopt;
    return us_key{static_cast<std::uint32_t>(code), shift != 0};
}

class framebuffer_lock;

namespace detail {
// Who holds a client's framebuffer lock through this header. It lives on the heap so that it keeps
// its address when a client is moved, and lets the client refuse a call that would wait for a
// lock its own thread holds (the library's lock is not recursive).
struct lock_state {
    std::atomic<std::thread::id> holder{};
    framebuffer_lock *active = nullptr;  // written only by the thread that holds the lock
};
}  // namespace detail

// Scoped access to the pixels. While it exists the receive worker waits, so keep it briefly. It
// unlocks in its destructor and cannot be copied, so the lock is never left held. It must not
// outlive its client; if the client is destroyed first by the holding thread, the lock is released
// there and this object becomes empty.
class framebuffer_lock {
   public:
    framebuffer_lock(const framebuffer_lock &) = delete;
    framebuffer_lock &operator=(const framebuffer_lock &) = delete;
    framebuffer_lock(framebuffer_lock &&other) noexcept { take_from(other); }
    framebuffer_lock &operator=(framebuffer_lock &&other) noexcept {
        if (this != &other) {
            unlock();
            take_from(other);
        }
        return *this;
    }
    ~framebuffer_lock() { unlock(); }

    // Releases the lock early; afterwards the object is empty. Calling it again does nothing.
    void unlock() noexcept {
        if (handle_ == nullptr) return;
        state_->active = nullptr;
        state_->holder.store(std::thread::id{});
        vnc_unlock_framebuffer(handle_);
        clear();
    }

    bool holds_lock() const noexcept { return handle_ != nullptr; }
    // False before the first handshake (no framebuffer yet) and after unlock().
    explicit operator bool() const noexcept { return pixels_ != nullptr; }

    const std::uint32_t *pixels() const noexcept { return pixels_; }
    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    int stride() const noexcept { return stride_; }  // bytes per row
    const std::uint32_t *row(int y) const {
        check(0, y);
        return pixels_ + static_cast<std::ptrdiff_t>(y) * (stride_ / 4);
    }
    std::uint32_t pixel(int x, int y) const {
        check(x, y);
        return row(y)[x];
    }

   private:
    friend class client;

    framebuffer_lock(vnc_client *handle, detail::lock_state *state) {
        std::uint32_t *pixels = nullptr;
        // The library returns with the lock held even when there is no framebuffer yet.
        vnc_lock_framebuffer(handle, &pixels, &stride_, &width_, &height_);
        handle_ = handle;
        state_ = state;
        pixels_ = pixels;
        state_->holder.store(std::this_thread::get_id());
        state_->active = this;
    }

    void check(int x, int y) const {
        if (pixels_ == nullptr) throw error("framebuffer", "no framebuffer is locked");
        if (x < 0 || y < 0 || x >= width_ || y >= height_)
            throw std::out_of_range("pixel outside the framebuffer");
    }
    void take_from(framebuffer_lock &other) noexcept {
        handle_ = other.handle_;
        state_ = other.state_;
        pixels_ = other.pixels_;
        width_ = other.width_;
        height_ = other.height_;
        stride_ = other.stride_;
        if (state_ != nullptr) state_->active = this;
        other.clear();
    }
    // Called by the client's destructor, which releases the lock itself.
    void detach() noexcept { clear(); }
    void clear() noexcept {
        handle_ = nullptr;
        state_ = nullptr;
        pixels_ = nullptr;
        width_ = height_ = stride_ = 0;
    }

    vnc_client *handle_ = nullptr;
    detail::lock_state *state_ = nullptr;
    const std::uint32_t *pixels_ = nullptr;
    int width_ = 0, height_ = 0, stride_ = 0;
};

// One client handle: created by the constructor, disconnected and destroyed by the destructor.
class client {
   public:
    client() : handle_(vnc_create()), lock_(std::make_unique<detail::lock_state>()) {
        if (handle_ == nullptr) throw error("vnc_create", detail::library_error_text());
    }
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    client(client &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), lock_(std::move(other.lock_)) {}
    client &operator=(client &&other) noexcept {
        if (this != &other) {
            destroy();
            handle_ = std::exchange(other.handle_, nullptr);
            lock_ = std::move(other.lock_);
        }
        return *this;
    }
    ~client() { destroy(); }

    // Blocks through the whole handshake. An empty password means none.
    void connect(std::string_view host, int port, std::string_view password = {}) {
        refuse_if_locked_here("connect");
        std::string h = detail::c_text(host, "connect");
        std::string p = detail::c_text(password, "connect");
        if (vnc_connect(handle_, h.c_str(), port, p.empty() ? nullptr : p.c_str()) != 0)
            throw error("connect to " + h + " port " + std::to_string(port),
                        detail::client_error_text(handle_));
    }
    // Returns once the server has answered a request sent after all earlier input, so that
    // input is known to have reached it; throws at the time-out or when the connection ends.
    void sync(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (vnc_sync(handle_, detail::wait_ms(timeout)) != 0)
            throw error("sync", detail::client_error_text(handle_));
    }
    // Settings that take effect from the next connect.
    void set_connect_timeout(std::chrono::milliseconds timeout) {
        const auto ms = timeout.count();
        if (ms > INT32_MAX || vnc_set_connect_timeout(handle_, static_cast<int>(ms)) != 0)
            throw error("set_connect_timeout", "the time-out must be 1 ms or more");
    }
    void set_max_framebuffer_pixels(std::int32_t pixels) {
        if (vnc_set_max_framebuffer_pixels(handle_, pixels) != 0)
            throw error("set_max_framebuffer_pixels", "the limit must be 1 or more");
    }
    void set_refuse_empty_password(bool refuse) noexcept {
        vnc_set_refuse_empty_password(handle_, refuse ? 1 : 0);
    }
    // The extensions (VNC_FEATURE_* ORed) the next connect announces.
    void set_features(int32_t features) {
        if (vnc_set_features(handle_, features) != 0)
            throw error("set_features", vnc_client_error(handle_));
    }
    int32_t features() const noexcept { return vnc_get_features(handle_); }
    // The security types the next connect accepts, in order of preference (VNC_SECURITY_*);
    // empty for the default choice of None or VNC Authentication.
    void set_security_types(const std::vector<int32_t> &types) {
        if (vnc_set_security_types(handle_, types.data(), static_cast<int>(types.size())) != 0)
            throw error("set_security_types", detail::client_error_text(handle_));
    }
    // The Plain sub-types' user name and password (nullopt: connect's password is sent).
    void set_credentials(std::string_view user, std::optional<std::string_view> password = {}) {
        std::string u = detail::c_text(user, "set_credentials");
        std::string p = password ? detail::c_text(*password, "set_credentials") : std::string();
        const int r = vnc_set_credentials(handle_, u.c_str(), password ? p.c_str() : nullptr);
        // The copy made here is the caller's no longer: overwritten before it is freed.
        volatile char *wipe = p.data();
        for (size_t i = 0; i < p.size(); ++i) wipe[i] = 0;
        if (r != 0) throw error("set_credentials", detail::client_error_text(handle_));
    }
    // The authorities trusted for X509 (empty: the system's), the name the certificate must
    // carry (empty: connect's host), and whether anonymous TLS may be used.
    void set_tls_options(std::string_view ca_file, std::string_view server_name = {},
                         bool allow_anonymous = false) {
        std::string ca = detail::c_text(ca_file, "set_tls_options");
        std::string name = detail::c_text(server_name, "set_tls_options");
        if (vnc_set_tls_options(handle_, ca.c_str(), name.c_str(), allow_anonymous ? 1 : 0) != 0)
            throw error("set_tls_options", detail::client_error_text(handle_));
    }
    // What security the server offers (VeNCrypt's sub-types included), read without
    // authenticating; the handle is left disconnected.
    vnc_server_info probe_security(std::string_view host, int port) {
        refuse_if_locked_here("probe_security");
        std::string h = detail::c_text(host, "probe_security");
        if (vnc_probe_security(handle_, h.c_str(), port) != 0)
            throw error("probe " + h + " port " + std::to_string(port),
                        detail::client_error_text(handle_));
        return server_info().value_or(vnc_server_info{});
    }
    // Tight's compression level and JPEG quality hints (0..9, -1: not announced).
    void set_tight_levels(int32_t compress_level, int32_t jpeg_quality) {
        if (vnc_set_tight_levels(handle_, compress_level, jpeg_quality) != 0)
            throw error("set_tight_levels", vnc_client_error(handle_));
    }
    // Those of the announced extensions the server has shown it speaks.
    int32_t server_features() const noexcept { return vnc_get_server_features(handle_); }
    // What the server said in the last handshake, as far as it got; nothing before any.
    std::optional<vnc_server_info> server_info() const {
        vnc_server_info info{};
        info.size = sizeof info;
        if (vnc_get_server_info(handle_, &info) != 0) return std::nullopt;
        return info;
    }
    // Releases held keys and ends the connection; harmless when not connected.
    void disconnect() {
        refuse_if_locked_here("disconnect");
        vnc_disconnect(handle_);
    }

    vnc::status status() const noexcept {
        return static_cast<vnc::status>(vnc_get_status(handle_));
    }
    bool connected() const noexcept { return status() == vnc::status::connected; }
    // The library's text for the end of the last connection, or "" while it is healthy.
    std::string failure() const {
        return status() == vnc::status::error ? detail::client_error_text(handle_) : std::string();
    }

    vnc::size dimensions() const {
        refuse_if_locked_here("dimensions");
        vnc::size s;
        vnc_get_dimensions(handle_, &s.width, &s.height);
        return s;
    }
    // The area changed since the last call, once; nothing when no change is pending.
    std::optional<rect> take_dirty_rect() {
        refuse_if_locked_here("take_dirty_rect");
        rect r;
        if (vnc_get_dirty_rect(handle_, &r.x, &r.y, &r.width, &r.height) != 1) return std::nullopt;
        return r;
    }
    framebuffer_lock lock_framebuffer() {
        refuse_if_locked_here("lock_framebuffer");
        return framebuffer_lock(handle_, lock_.get());
    }

    // The last pointer shape the server sent (with VNC_FEATURE_CURSOR); nothing before one has
    // arrived. A shape of 0 x 0 means that the client is not to draw the pointer (the server hides
    // it or paints it into the framebuffer itself).
    std::optional<vnc::cursor> cursor() const {
        if (handle_ == nullptr) throw error("cursor", "the client was moved from");
        for (;;) {
            vnc::cursor c;
            if (vnc_get_cursor(handle_, nullptr, 0, &c.width, &c.height, &c.hot_x, &c.hot_y) != 0)
                return std::nullopt;
            c.pixels.resize(static_cast<std::size_t>(c.width) * c.height);
            // A larger shape may arrive between the two calls: then ask again.
            if (vnc_get_cursor(handle_, c.pixels.data(), static_cast<int>(c.pixels.size()),
                               &c.width, &c.height, &c.hot_x, &c.hot_y) == 0) {
                c.pixels.resize(static_cast<std::size_t>(c.width) * c.height);
                return c;
            }
        }
    }
    // Where the last send_pointer of this connection put the pointer; nothing before one.
    std::optional<point> pointer_position() const {
        if (handle_ == nullptr) throw error("pointer_position", "the client was moved from");
        point p;
        if (vnc_get_pointer_position(handle_, &p.x, &p.y) != 0) return std::nullopt;
        return p;
    }

    void send_pointer(int x, int y, int buttons = 0) {
        if (vnc_send_pointer(handle_, x, y, buttons) != 0) throw send_error("send_pointer");
    }
    void send_key(std::uint32_t keysym, bool down) {
        if (vnc_send_key(handle_, keysym, down ? 1 : 0) != 0) throw send_error("send_key");
    }
    // Presses a combination such as "ctrl+shift+t" and releases it in reverse; "shift-a" sends
    // the upper-case keysym. A bad combination sends nothing and throws.
    void send_key_combo(std::string_view combo) {
        std::string c = detail::c_text(combo, "send_key_combo");
        if (vnc_send_key_combo(nullptr, c.c_str()) != 0)
            throw error("send_key_combo", detail::library_error_text());
        if (vnc_send_key_combo(handle_, c.c_str()) != 0) {
            // Still connected: the library refused it (scancodes the server has not accepted).
            if (!connected()) throw send_error("send_key_combo");
            throw error("send_key_combo", detail::library_error_text());
        }
    }
    // A key as its keysym and XT scancode (QEMU Extended Key Event), once the server has
    // acknowledged scancodes (server_features() has VNC_FEATURE_QEMU_KEYS).
    void send_key_scancode(std::uint32_t keysym, std::uint32_t scancode, bool down) {
        if (vnc_send_key_scancode(handle_, keysym, scancode, down ? 1 : 0) != 0)
            throw error("send_key_scancode", detail::client_error_text(handle_));
    }
    // While on, type_text and send_key_combo send the US keyboard's scancodes (with Shift where a
    // character needs it); they throw while the server has not acknowledged scancodes.
    void set_scancode_typing(bool on) noexcept { vnc_set_scancode_typing(handle_, on ? 1 : 0); }
    // Releases every key still held (modifiers last); returns how many releases were sent.
    int release_all_keys() noexcept { return vnc_release_all_keys(handle_); }
    // Types UTF-8 text as key presses; returns the number of characters typed.
    int type_text(std::string_view text) {
        std::string t = detail::c_text(text, "type_text");
        int typed = vnc_type_text(handle_, t.c_str());
        if (typed < 0) {
            if (!connected()) throw send_error("type_text");
            throw error("type_text", detail::library_error_text());
        }
        return typed;
    }
    // Sends text to the server's clipboard; RFB defines the text as Latin-1.
    void send_clipboard(std::string_view latin1_text) {
        if (latin1_text.size() > static_cast<std::size_t>(INT32_MAX))
            throw error("send_clipboard", "text too long");
        if (vnc_send_client_cut_text(handle_, latin1_text.data(),
                                     static_cast<int>(latin1_text.size())) != 0)
            throw send_error("send_clipboard");
    }
    // The last clipboard text from the server (Latin-1, may contain NUL bytes); "" before any.
    std::string clipboard() const {
        refuse_if_locked_here("clipboard");
        for (;;) {
            int n = vnc_get_clipboard_text(handle_, nullptr, 0);
            if (n <= 0) return std::string();
            std::string text(static_cast<std::size_t>(n) + 1, '\0');
            int got = vnc_get_clipboard_text(handle_, text.data(), n + 1);
            // A longer text may have arrived between the two calls: ask again for all of it.
            if (got == n && vnc_get_clipboard_text(handle_, nullptr, 0) == n) {
                text.resize(static_cast<std::size_t>(got));
                return text;
            }
        }
    }
    // Puts UTF-8 text on the server's clipboard: over the Extended Clipboard when the server
    // speaks it, else as Latin-1 with '?' for each character Latin-1 lacks (with exact, an error
    // instead and nothing sent). Returns the number of characters sent as '?'.
    int send_clipboard_utf8(std::string_view utf8_text, bool exact = false) {
        if (utf8_text.size() > static_cast<std::size_t>(INT32_MAX))
            throw error("send_clipboard_utf8", "Clipboard text too long");
        int r =
            vnc_send_clipboard_utf8(handle_, utf8_text.data(), static_cast<int>(utf8_text.size()),
                                    exact ? VNC_CLIPBOARD_EXACT : 0);
        if (r < 0) throw error("send_clipboard_utf8", detail::client_error_text(handle_));
        return r;
    }
    // The server's last clipboard text as UTF-8 (LF line ends); "" before any.
    std::string clipboard_utf8() const {
        refuse_if_locked_here("clipboard_utf8");
        for (;;) {
            const int32_t serial = vnc_get_clipboard_serial(handle_);
            int n = vnc_get_clipboard_utf8(handle_, nullptr, 0);
            if (n <= 0) return std::string();
            std::string text(static_cast<std::size_t>(n) + 1, '\0');
            int got = vnc_get_clipboard_utf8(handle_, text.data(), n + 1);
            // A new text may have arrived between the calls: read it again, whole.
            if (got == n && vnc_get_clipboard_serial(handle_) == serial) {
                text.resize(static_cast<std::size_t>(got));
                return text;
            }
        }
    }
    // Counts the clipboard texts stored from the server; changes when a new one arrives.
    int32_t clipboard_serial() const noexcept { return vnc_get_clipboard_serial(handle_); }
    // Asks the server for its current clipboard text and waits for it: true once it is stored
    // (clipboard_utf8() reads it), false when the Extended Clipboard is not in use on this
    // connection; throws at the time-out or when the connection ends. A time-out of 0 (or less)
    // waits for no answer: true once the request is sent, and it throws while the server has not
    // yet shown whether it speaks the extension (right after connect).
    bool request_clipboard(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        refuse_if_locked_here("request_clipboard");
        int r = vnc_request_clipboard(handle_, detail::wait_ms(timeout));
        if (r < 0) throw error("request_clipboard", detail::client_error_text(handle_));
        return r == 0;
    }

    // The screens of the layout the server reported last (VNC_FEATURE_DESKTOP_RESIZE); empty
    // before it reported one.
    std::vector<vnc_screen> screen_layout() const {
        for (;;) {
            const int n = vnc_get_screen_layout(handle_, nullptr, 0);
            std::vector<vnc_screen> screens(static_cast<std::size_t>(n > 0 ? n : 0));
            const int got =
                vnc_get_screen_layout(handle_, screens.data(), static_cast<int>(screens.size()));
            if (got <= n) {  // the layout may have grown between the two calls
                screens.resize(static_cast<std::size_t>(got > 0 ? got : 0));
                return screens;
            }
        }
    }
    // Asks the server for a new framebuffer size and returns its answer: VNC_RESIZE_OK (the
    // framebuffer has the new size), or its reason for refusing (VNC_RESIZE_*). Throws when the
    // request cannot be made or no answer came within timeout.
    int request_desktop_size(int width, int height, std::chrono::milliseconds timeout) {
        const int status =
            vnc_request_desktop_size(handle_, width, height, detail::wait_ms(timeout));
        if (status < 0) throw error("request_desktop_size", detail::client_error_text(handle_));
        return status;
    }

    // The C handle, for calls this header does not wrap. Still owned by this object.
    vnc_client *native_handle() const noexcept { return handle_; }

   private:
    void refuse_if_locked_here(std::string_view operation) const {
        if (handle_ == nullptr) throw error(operation, "the client was moved from");
        if (lock_->holder.load() == std::this_thread::get_id())
            throw error(operation, "this thread holds the framebuffer lock; release it first");
    }
    error send_error(std::string_view operation) const {
        return error(operation,
                     connected() ? "the connection failed while sending" : "not connected");
    }
    void destroy() noexcept {
        if (handle_ == nullptr) return;
        if (lock_->holder.load() == std::this_thread::get_id()) {
            if (lock_->active != nullptr) lock_->active->detach();
            lock_->holder.store(std::thread::id{});
            vnc_unlock_framebuffer(handle_);
        }
        vnc_destroy(handle_);
        handle_ = nullptr;
    }

    vnc_client *handle_;
    std::unique_ptr<detail::lock_state> lock_;
};

// The library's loopback test server (127.0.0.1, one connection at a time). There is one per
// process: starting a second one stops the first, and the first one's destructor then stops the
// second.
class test_server {
   public:
    // Starts on port (1 to 65535, or 0 for a free port that the system picks; port() tells which);
    // an empty password means security type None.
    explicit test_server(int port, std::string_view password = {}) {
        std::string p = detail::c_text(password, "test_server");
        if (vnc_test_server_start(port, p.empty() ? nullptr : p.c_str()) != 0) {
            throw error("test_server",
                        port == 0 ? std::string("no free port on 127.0.0.1")
                                  : "cannot listen on 127.0.0.1 port " + std::to_string(port));
        }
        port_ = vnc_test_server_port();
    }
    // Starts on a free port that the system picks.
    static test_server on_free_port(std::string_view password = {}) {
        return test_server(0, password);
    }
    test_server(const test_server &) = delete;
    test_server &operator=(const test_server &) = delete;
    test_server(test_server &&other) noexcept : port_(std::exchange(other.port_, 0)) {}
    test_server &operator=(test_server &&) = delete;
    ~test_server() {
        if (port_ != 0) vnc_test_server_stop();
    }

    // The port it listens on.
    int port() const noexcept { return port_; }

    // The scripted behaviour of the next connections (VNC_TEST_MODE_*).
    static void set_mode(int mode) {
        if (vnc_test_server_set_mode(mode) != 0)
            throw error("test_server", "unknown mode " + std::to_string(mode));
    }
    // The key and pointer events recorded since the last call, as a JSON array.
    static std::string take_events_json() {
        std::string buf(10242, '\0');  // room for the longest possible record
        int n = vnc_test_server_get_events(buf.data(), static_cast<int>(buf.size()));
        if (n < 0) throw error("test_server", "cannot export the recorded events");
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    // A TCP port on 127.0.0.1 that was free a moment ago, or -1: for a connection that nothing
    // is to accept (a server of one's own starts on port 0 instead).
    static int free_loopback_port() {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = -1;
        if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(s);
        return port;
    }

   private:
    int port_ = 0;
};

}  // namespace vnc

#endif  // VNC_CLIENT_HPP
