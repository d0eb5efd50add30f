// A test-only RFB proxy on 127.0.0.1 between the client and a real server. It forwards every
// byte unchanged except two things a test may ask for: the client's SetEncodings is rewritten to
// a given list (so that a real server encodes with exactly one encoding although the client
// prefers ZRLE), and the server's greeting may be replaced by an older version (so that a server
// that follows the client's reply speaks 3.3 or 3.7). It follows the messages in both directions
// and records the client's version reply, the encodings of every rectangle the server sent, and
// each update's rectangles, so that a test can tell which encoder it really met.
#ifndef VNCDRIVE_INTEROP_RFB_PROXY_H
#define VNCDRIVE_INTEROP_RFB_PROXY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rfb/protocol.h"
#include "tight_walk.h"

namespace interop {

class RfbProxy {
   public:
    struct Config {
        int server_port = 0;
        std::vector<int32_t> encodings;  // empty: the client's SetEncodings goes through unchanged
        int greeting_minor = 0;          // nonzero: greet the client with "RFB 003.00N\n"
        bool record = false;             // keep every FramebufferUpdate's bytes (recorded())
    };

    explicit RfbProxy(Config cfg) : cfg_(std::move(cfg)) {}
    RfbProxy(const RfbProxy &) = delete;
    RfbProxy &operator=(const RfbProxy &) = delete;
    ~RfbProxy() { stop(); }

    // Listens on a free loopback port for one client. False when it cannot.
    bool start() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) return false;
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listen_fd_, 1) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        main_ = std::thread([this] { serve(); });
        return true;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> g(fd_lock_);
            stopping_ = true;
            for (int fd : {listen_fd_, client_fd_, server_fd_})
                if (fd >= 0) shutdown(fd, SHUT_RDWR);
        }
        if (main_.joinable()) main_.join();
        if (upstream_.joinable()) upstream_.join();
        for (int *fd : {&listen_fd_, &client_fd_, &server_fd_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }

    int port() const { return port_; }

    // The 12 bytes the client answered to the greeting ("" before it has).
    std::string client_version() const {
        std::lock_guard<std::mutex> g(record_lock_);
        return client_version_;
    }
    // The encodings the client asked for, and those the server was told.
    std::vector<int32_t> client_encodings() const {
        std::lock_guard<std::mutex> g(record_lock_);
        return client_encodings_;
    }
    std::vector<int32_t> server_encodings() const {
        std::lock_guard<std::mutex> g(record_lock_);
        return server_encodings_;
    }
    // Each FramebufferUpdate the server sent, as the encoding-types of its rectangles.
    std::vector<std::vector<int32_t>> updates() const {
        std::lock_guard<std::mutex> g(record_lock_);
        return updates_;
    }
    int rect_count(int32_t encoding) const {
        int n = 0;
        for (const auto &u : updates())
            for (int32_t e : u) n += e == encoding;
        return n;
    }
    // With Config::record: every FramebufferUpdate as sent, from its type byte on.
    std::vector<std::vector<uint8_t>> recorded() const {
        std::lock_guard<std::mutex> g(record_lock_);
        return recorded_;
    }
    // ServerInit's width and height, the pixel format the client set (16 bytes, empty before
    // it did) and the desktop name.
    uint16_t server_width() const { return server_width_; }
    uint16_t server_height() const { return server_height_; }
    std::vector<uint8_t> client_pixel_format() const {
        std::lock_guard<std::mutex> g(record_lock_);
        return client_pixel_format_;
    }
    std::string desktop_name() const {
        std::lock_guard<std::mutex> g(record_lock_);
        return desktop_name_;
    }
    // The Tight rectangles of each sub-mode the server sent, and their payload bytes.
    int tight_count(vt::TightKind kind) const {
        std::lock_guard<std::mutex> g(record_lock_);
        return tight_counts_[static_cast<int>(kind)];
    }
    // Bytes the server sent after the handshake (every message, headers included).
    uint64_t update_bytes() const { return update_bytes_; }
    // The security type in force: the server's choice in 3.3, the client's in 3.7 and 3.8.
    int security_type() const { return security_type_; }
    // False once a message could not be followed (the rest was forwarded blindly).
    bool in_step() const { return in_step_; }

   private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }

    static bool read_exact(int fd, uint8_t *buf, size_t n) {
        while (n > 0) {
            ssize_t r = recv(fd, buf, n, 0);
            if (r <= 0) return false;
            buf += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    static bool write_all(int fd, const uint8_t *buf, size_t n) {
        while (n > 0) {
            ssize_t r = send(fd, buf, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            buf += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    // Reads from one socket, keeping what it read so that it can be forwarded as one piece.
    struct Reader {
        int fd;
        std::vector<uint8_t> buf;
        bool ok = true;
        // Reads n more bytes; returns a pointer to them (valid until the next read).
        const uint8_t *take(size_t n) {
            if (!ok) return nullptr;
            size_t at = buf.size();
            buf.resize(at + n);
            ok = ok && read_exact(fd, buf.data() + at, n);
            return ok ? buf.data() + at : nullptr;
        }
        bool flush_to(int to) {
            bool w = ok && write_all(to, buf.data(), buf.size());
            buf.clear();
            return w;
        }
    };

    bool relay(int from, int to, size_t n, std::vector<uint8_t> *copy = nullptr) {
        Reader r{from, {}};
        if (!r.take(n)) return false;
        if (copy) *copy = r.buf;
        return r.flush_to(to);
    }

    void serve() {
        int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        int s = c >= 0 ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        {
            std::lock_guard<std::mutex> g(fd_lock_);
            client_fd_ = c;
            server_fd_ = s;
            if (stopping_ || c < 0 || s < 0) return;
        }
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a = loopback(cfg_.server_port);
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return end_both();
        if (handshake()) {
            upstream_ = std::thread([this] { client_to_server(); });
            server_to_client();
        } else {
            // A refused or failed handshake: whatever the server still says reaches the client.
            upstream_ = std::thread([this] { blind_copy(client_fd_, server_fd_); });
            blind_copy(server_fd_, client_fd_);
        }
        end_both();
    }

    void end_both() {
        std::lock_guard<std::mutex> g(fd_lock_);
        for (int fd : {client_fd_, server_fd_})
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }

    static void blind_copy(int from, int to) {
        uint8_t buf[16384];
        for (;;) {
            ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0 || !write_all(to, buf, static_cast<size_t>(n))) break;
        }
        shutdown(to, SHUT_WR);
    }

    // True when the handshake ended with ServerInit and messages follow.
    bool handshake() {
        const int c = client_fd_, s = server_fd_;
        std::vector<uint8_t> b;
        if (cfg_.greeting_minor != 0) {
            uint8_t greeting[12];
            if (!read_exact(s, greeting, 12)) return false;
            char ours[13];
            std::snprintf(ours, sizeof ours, "RFB 003.%03d\n", cfg_.greeting_minor);
            if (!write_all(c, reinterpret_cast<uint8_t *>(ours), 12)) return false;
        } else if (!relay(s, c, 12)) {
            return false;
        }
        if (!relay(c, s, 12, &b)) return false;
        std::string reply(b.begin(), b.end());
        {
            std::lock_guard<std::mutex> g(record_lock_);
            client_version_ = reply;
        }
        int major = 0, minor = 0;
        int version = std::sscanf(reply.c_str(), "RFB %d.%d\n", &major, &minor) == 2 && minor < 8
                          ? (minor == 7 ? 7 : 3)
                          : 8;
        uint32_t type = 0;
        if (version == 3) {
            if (!relay(s, c, 4, &b)) return false;
            type = rfb::be32(b.data());
        } else {
            if (!relay(s, c, 1, &b) || b[0] == 0 || !relay(s, c, b[0])) return false;
            if (!relay(c, s, 1, &b)) return false;
            type = b[0];
        }
        security_type_ = static_cast<int>(type);
        if (type == 2) {
            if (!relay(s, c, 16) || !relay(c, s, 16) || !relay(s, c, 4, &b) ||
                rfb::be32(b.data()) != 0)
                return false;
        } else if (type == 1) {
            if (version == 8 && (!relay(s, c, 4, &b) || rfb::be32(b.data()) != 0)) return false;
        } else {
            return false;
        }
        if (!relay(c, s, 1) || !relay(s, c, 24, &b)) return false;  // ClientInit, ServerInit
        server_width_ = rfb::be16(b.data());
        server_height_ = rfb::be16(b.data() + 2);
        std::vector<uint8_t> name;
        if (!relay(s, c, rfb::be32(b.data() + 20), &name)) return false;  // desktop name
        std::lock_guard<std::mutex> g(record_lock_);
        desktop_name_.assign(name.begin(), name.end());
        return true;
    }

    void lost_step(Reader &r, int to) {
        in_step_ = false;
        r.flush_to(to);
        blind_copy(r.fd, to);
    }

    void client_to_server() {
        Reader r{client_fd_, {}};
        for (;;) {
            const uint8_t *t = r.take(1);
            if (!t) break;
            switch (*t) {
                case 0: {  // SetPixelFormat
                    const uint8_t *m = r.take(19);
                    if (m == nullptr) break;
                    std::lock_guard<std::mutex> g(record_lock_);
                    client_pixel_format_.assign(m + 3, m + 19);
                    break;
                }
                case 2: {   // SetEncodings
                    const uint8_t *h = r.take(3);
                    if (!h) break;
                    size_t n = rfb::be16(h + 1);
                    const uint8_t *list = r.take(4 * n);
                    if (!list) break;
                    std::vector<int32_t> asked;
                    for (size_t i = 0; i < n; ++i)
                        asked.push_back(static_cast<int32_t>(rfb::be32(list + 4 * i)));
                    std::vector<int32_t> sent = asked;
                    if (!cfg_.encodings.empty()) {
                        // One encoding at a time; the client's pseudo-encodings stay.
                        sent = cfg_.encodings;
                        for (int32_t e : asked)
                            if (e < 0) sent.push_back(e);
                        r.buf = {2, 0, static_cast<uint8_t>(sent.size() >> 8),
                                 static_cast<uint8_t>(sent.size())};
                        for (int32_t e : sent)
                            for (int sh = 24; sh >= 0; sh -= 8)
                                r.buf.push_back(
                                    static_cast<uint8_t>(static_cast<uint32_t>(e) >> sh));
                    }
                    std::lock_guard<std::mutex> g(record_lock_);
                    client_encodings_ = asked;
                    server_encodings_ = sent;
                    break;
                }
                case 3:
                    r.take(9);
                    break;  // FramebufferUpdateRequest
                case 4:
                    r.take(7);
                    break;  // KeyEvent
                case 5:
                    r.take(5);
                    break;  // PointerEvent
                case 6: {   // ClientCutText
                    const uint8_t *h = r.take(7);
                    if (h) r.take(rfb::be32(h + 3));
                    break;
                }
                default:
                    return lost_step(r, server_fd_);
            }
            if (!r.flush_to(server_fd_)) break;
        }
        end_both();
    }

    // Reads one rectangle's payload; false when the encoding is not one the proxy can follow.
    bool take_payload(Reader &r, int32_t enc, uint32_t w, uint32_t h) {
        switch (enc) {
            case rfb::ENCODING_TIGHT: {
                vt::TightPiece t;
                if (!vt::walk_tight([&](size_t n) { return r.take(n); }, w, h, &t)) return false;
                std::lock_guard<std::mutex> g(record_lock_);
                ++tight_counts_[static_cast<int>(t.kind)];
                return true;
            }
            case rfb::ENCODING_RAW:
                r.take(size_t{w} * h * 4);
                return true;
            case rfb::ENCODING_COPYRECT:
                r.take(4);
                return true;
            case rfb::ENCODING_RRE: {
                const uint8_t *p = r.take(8);
                if (p) r.take(size_t{rfb::be32(p)} * 12);
                return true;
            }
            case rfb::ENCODING_ZRLE: {
                const uint8_t *p = r.take(4);
                if (p) r.take(rfb::be32(p));
                return true;
            }
            case rfb::ENCODING_DESKTOP_SIZE:
                return true;
            case rfb::ENCODING_CURSOR:
                r.take(size_t{w} * h * 4 + size_t{(w + 7) / 8} * h);
                return true;
            case rfb::ENCODING_X_CURSOR:
                if (w > 0 && h > 0) r.take(6 + 2 * size_t{(w + 7) / 8} * h);
                return true;
            case rfb::ENCODING_HEXTILE:
                for (uint32_t ty = 0; ty < h && r.ok; ty += 16)
                    for (uint32_t tx = 0; tx < w && r.ok; tx += 16) {
                        uint32_t tw = std::min(16u, w - tx), th = std::min(16u, h - ty);
                        const uint8_t *sub = r.take(1);
                        if (!sub) break;
                        uint8_t flags = *sub;
                        if (flags & 1) {
                            r.take(size_t{tw} * th * 4);
                            continue;
                        }
                        if (flags & 2) r.take(4);
                        if (flags & 4) r.take(4);
                        if (flags & 8) {
                            const uint8_t *n = r.take(1);
                            if (n) r.take(size_t{*n} * ((flags & 16) ? 6 : 2));
                        }
                    }
                return true;
            default:
                return false;
        }
    }

    void server_to_client() {
        Reader r{server_fd_, {}};
        for (;;) {
            const uint8_t *t = r.take(1);
            if (!t) break;
            switch (*t) {
                case 0: {  // FramebufferUpdate, forwarded rectangle by rectangle
                    std::vector<uint8_t> message;
                    const uint8_t *h = r.take(3);
                    if (!h) break;
                    uint16_t rects = rfb::be16(h + 1);
                    std::vector<int32_t> seen;
                    for (uint16_t i = 0; i < rects && r.ok; ++i) {
                        const uint8_t *rh = r.take(12);
                        if (!rh) break;
                        uint32_t w = rfb::be16(rh + 4), hh = rfb::be16(rh + 6);
                        int32_t enc = static_cast<int32_t>(rfb::be32(rh + 8));
                        seen.push_back(enc);
                        if (!take_payload(r, enc, w, hh)) return lost_step(r, client_fd_);
                        update_bytes_ += r.buf.size();
                        if (cfg_.record) message.insert(message.end(), r.buf.begin(), r.buf.end());
                        if (!r.flush_to(client_fd_)) break;
                    }
                    if (cfg_.record) message.insert(message.end(), r.buf.begin(), r.buf.end());
                    std::lock_guard<std::mutex> g(record_lock_);
                    updates_.push_back(seen);
                    if (cfg_.record && r.ok) recorded_.push_back(std::move(message));
                    break;
                }
                case 1: {  // SetColourMapEntries
                    const uint8_t *h = r.take(5);
                    if (h) r.take(size_t{rfb::be16(h + 3)} * 6);
                    break;
                }
                case 2:
                    break;  // Bell
                case 3: {   // ServerCutText
                    const uint8_t *h = r.take(7);
                    if (h) r.take(rfb::be32(h + 3));
                    break;
                }
                default:
                    return lost_step(r, client_fd_);
            }
            update_bytes_ += r.buf.size();
            if (!r.flush_to(client_fd_)) break;
        }
        end_both();
    }

    Config cfg_;
    int port_ = 0;
    std::mutex fd_lock_;
    bool stopping_ = false;
    int listen_fd_ = -1, client_fd_ = -1, server_fd_ = -1;
    std::thread main_, upstream_;
    std::atomic<bool> in_step_{true};
    std::atomic<int> security_type_{-1};
    mutable std::mutex record_lock_;
    std::string client_version_;
    std::vector<int32_t> client_encodings_, server_encodings_;
    std::vector<std::vector<int32_t>> updates_;
    int tight_counts_[static_cast<int>(vt::TightKind::count)] = {};
    std::vector<std::vector<uint8_t>> recorded_;
    std::atomic<uint16_t> server_width_{0}, server_height_{0};
    std::vector<uint8_t> client_pixel_format_;
    std::string desktop_name_;
    std::atomic<uint64_t> update_bytes_{0};
};

}  // namespace interop

#endif
