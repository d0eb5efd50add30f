/*
 * Replays one recording to many loopback clients from a few threads, each with its own listening
 * socket, epoll set and connections, so no connection is touched by two threads. A connection goes
 * through an RFB 3.8 handshake driven by parse, then waits. Once go publishes a start time, each
 * thread moves its waiting connections to streaming, where pump sends the updates that are both
 * due and asked for. Socket events and a timer queue both lead back to pump. The owner calls
 * start, then go once the clients are connected, then stop, and follows progress through atomic
 * counters and an error text kept under a lock.
 */
#include "scale_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <queue>

namespace {

// The most that one send call is given; pump keeps calling until the due bytes are gone or the
// socket is full.
constexpr size_t SEND_CHUNK = 256 * 1024;
// How long a server thread sleeps at most: it then looks at the stop flag.
constexpr int MAX_WAIT_MS = 50;
constexpr uint64_t NS_PER_MS = 1000000;

uint64_t now_ns() {
    timespec ts{};
    // The monotonic clock does not jump when the wall clock is set. The start time, the timers and
    // the due calculation must all use it, since they are subtracted from each other.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Bytes of the client message that starts at p (n bytes there), or 0 when more are needed to
// tell; SIZE_MAX for a type this server does not know.
size_t client_message_size(const uint8_t *p, size_t n) {
    // Reads p[0] at once, so the caller must have at least one byte. The fixed sizes come back
    // even when fewer bytes have arrived, and parse compares them with what it holds.
    switch (p[0]) {
        case 0:  // SetPixelFormat
            return 20;
        case 2:  // SetEncodings
            // The count sits in bytes 2 and 3, so four bytes are needed first. Five encodings make
            // 4 + 4 * 5 = 24 bytes.
            return n < 4 ? 0 : 4 + 4 * static_cast<size_t>(rfb::be16(p + 2));
        case 3:  // FramebufferUpdateRequest
            return 10;
        case 4:  // KeyEvent
            return 8;
        case 5:  // PointerEvent
            return 6;
        case 6:  // ClientCutText
            return n < 8 ? 0 : 8 + static_cast<size_t>(rfb::be32(p + 4));
        default:
            return SIZE_MAX;
    }
}

}  // namespace

// One client connection. Its stage runs through the handshake to `ready` (waiting for the start),
// `streaming` and `done`.
struct scale_servers::conn {
    enum stage_t { want_version, want_security, want_client_init, ready, streaming, done };
    // Set to -1 by drop; the object itself lives on until its thread ends.
    int fd = -1;
    stage_t stage = want_version;
    std::vector<uint8_t> out;  // small messages (handshake, empty updates) not yet sent
    size_t out_pos = 0;
    std::vector<uint8_t> in;  // the client's bytes not yet parsed
    size_t wire_pos = 0;      // next byte of the recording to send
    // Also an index into update_start_: the bytes before update_start_[next_update] may be sent,
    // and wire_pos trails behind when the socket is full.
    size_t next_update = 0;   // updates let go so far (sent, or being sent)
    uint32_t requests = 0;    // update requests not yet answered
    uint64_t offset_ns = 0;   // this connection's lag behind the common schedule
    bool want_out = false;    // EPOLLOUT armed
    bool counted_ready = false;
};

scale_servers::scale_servers(const recording &rec, uint64_t spread_ns)
    : rec_(rec), spread_ns_(spread_ns) {
    // Finds where each update begins by stepping over its 4-byte header and then jumping to the
    // end of its last rectangle. If that rectangle's payload starts at 100 and is 50 long, the
    // next update starts at 150. An update without rectangles is just its header.
    size_t pos = 0, ri = 0;
    while (pos + 4 <= rec.wire.size()) {
        update_start_.push_back(pos);
        const unsigned count = rfb::be16(&rec.wire[pos + 2]);
        pos += 4;
        for (unsigned i = 0; i < count && ri < rec.rects.size(); ++i, ++ri)
            pos = rec.rects[ri].payload_offset + rec.rects[ri].payload_len;
    }
    // A closing entry, so that update k always ends at update_start_[k + 1] and the number of
    // updates is the size less one.
    update_start_.push_back(rec.wire.size());
    server_init_ = server_init_message(rec);
    // ServerCutText "scale done": the client's clipboard then tells that all before it was applied.
    const char *text = SCALE_DONE_TEXT;
    // Type 3, three bytes of padding and a big-endian 32-bit length of which only the low byte is
    // filled, so the text must stay under 256 bytes. Its terminating zero is not sent.
    done_marker_ = {3, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(sizeof SCALE_DONE_TEXT - 1)};
    done_marker_.insert(done_marker_.end(), text, text + sizeof SCALE_DONE_TEXT - 1);
}

scale_servers::~scale_servers() {
    stop();
}

bool scale_servers::start(int threads, std::string *error) {
    // Built at full size in one go because atomics cannot be moved, which rules out growing the
    // vector. Zero means that the thread has not reported yet.
    tids_ = std::vector<std::atomic<int>>(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
        // ports_.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1024) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            *error = std::string("bind/listen on 127.0.0.1: ") + std::strerror(errno);
            close(fd);
            return false;
        }
        listen_fds_.push_back(fd);
        ports_.push_back(ntohs(a.sin_port));
    }
    // Threads start only after every socket is in listen_fds_: each one reads its entry from its
    // own thread, and a push_back at that time could move the array. Sockets opened before a
    // failure above are closed by stop.
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this, i] { run(i, listen_fds_[static_cast<size_t>(i)]); });
    // The thread ids are wanted before anything is measured.
    for (auto &t : tids_)
        while (t.load() == 0) std::this_thread::yield();
    return true;
}

void scale_servers::go(int total) {
    // The total goes first: a thread that sees a nonzero go_at_ns_ reads go_total_ right after and
    // divides by it.
    go_total_ = total;
    go_at_ns_ = now_ns();
}

void scale_servers::fail(const std::string &text) {
    std::lock_guard<std::mutex> g(error_lock_);
    // Only the first failure is kept, as later ones are often its consequences.
    if (error_.empty()) error_ = text;
}

std::string scale_servers::error() const {
    std::lock_guard<std::mutex> g(error_lock_);
    return error_;
}

uint64_t scale_servers::cpu_ns() const {
    uint64_t sum = 0;
    // Covers only threads not yet joined: after stop the list is empty and the sum is 0, so
    // readings must be taken before it.
    for (const std::thread &t : threads_) {
        clockid_t id;
        timespec ts{};
        if (pthread_getcpuclockid(const_cast<std::thread &>(t).native_handle(), &id) == 0 &&
            clock_gettime(id, &ts) == 0)
            sum +=
                static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
    return sum;
}

std::vector<int> scale_servers::tids() const {
    std::vector<int> v;
    for (const auto &t : tids_) v.push_back(t.load());
    return v;
}

void scale_servers::stop() {
    // A thread may sleep up to MAX_WAIT_MS before it sees the flag. The joins come before the
    // closes because the threads still accept on those sockets. A second call, such as the
    // destructor's, finds both lists empty and does nothing more.
    stopping_ = true;
    for (std::thread &t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    for (int fd : listen_fds_) close(fd);
    listen_fds_.clear();
}

void scale_servers::run(int index, int listen_fd) {
    // Stored before anything can fail, since start spins until each id is nonzero.
    tids_[static_cast<size_t>(index)] = static_cast<int>(syscall(SYS_gettid));
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        fail("epoll_create1 failed");
        return;
    }
    epoll_event lev{};
    lev.events = EPOLLIN;
    // A null pointer marks the listening socket; the other events carry their conn.
    lev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &lev);

    std::vector<conn *> conns;
    // Connections waiting for their next update to fall due, soonest first.
    using due_entry = std::pair<uint64_t, conn *>;
    std::priority_queue<due_entry, std::vector<due_entry>, std::greater<due_entry>> timers;
    const size_t updates = update_start_.size() - 1;
    // A spread of 4 s over 100 updates gives 40 ms. A period of 0 means that all updates are due
    // at once.
    const uint64_t period = updates > 0 ? spread_ns_ / updates : 0;
    uint64_t go_at = 0;

    auto set_out = [&](conn *c, bool want) {
        // Skips the system call when nothing changes. EPOLLOUT must be disarmed once the data is
        // out, or a writable socket would wake epoll_wait over and over.
        if (c->want_out == want) return;
        c->want_out = want;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
        ev.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    };
    // Closes the socket but does not free the conn, because entries in timers may still point to
    // it. Those check for fd < 0, and the memory is freed when run ends.
    auto drop = [&](conn *c) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
        c->fd = -1;
        open_.fetch_sub(1);
    };
    auto queue = [](conn *c, const uint8_t *p, size_t n) { c->out.insert(c->out.end(), p, p + n); };
    // Sends the queued small messages: 1 when all went, 0 when the socket is full, -1 on failure.
    auto flush_out = [&](conn *c) -> int {
        while (c->out_pos < c->out.size()) {
            ssize_t r = send(c->fd, c->out.data() + c->out_pos, c->out.size() - c->out_pos,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            if (r <= 0) return -1;
            c->out_pos += static_cast<size_t>(r);
        }
        c->out.clear();
        c->out_pos = 0;
        return 1;
    };
    // Sends what is queued and, while streaming, the updates due by now. False on a failed send.
    auto pump = [&](conn *c) -> bool {
        // Queued messages go first, so that the handshake is never overtaken by update bytes.
        int r = flush_out(c);
        if (r <= 0) {
            set_out(c, r == 0);
            return r == 0;
        }
        if (c->stage == conn::streaming) {
            size_t due = updates;
            if (period > 0) {
                const uint64_t now = now_ns(), start = go_at + c->offset_ns;
                // The first update is due at the start itself, hence the + 1. With a 40 ms period,
                // 100 ms after the start gives 100 / 40 + 1 = 3 updates, due at 0, 40 and 80 ms;
                // the timer below is then set for 3 * 40 = 120 ms.
                due = now < start ? 0 : std::min<uint64_t>(updates, (now - start) / period + 1);
            }
            // An update goes out when it is due and the client has asked for one, as a real
            // server's do: a client that falls behind slows its own stream instead of piling
            // the stream up in the kernel's buffers.
            for (; c->next_update < due && c->requests > 0; --c->requests) ++c->next_update;
            const size_t end = update_start_[c->next_update];
            while (c->wire_pos < end) {
                ssize_t s =
                    send(c->fd, rec_.wire.data() + c->wire_pos,
                         std::min(end - c->wire_pos, SEND_CHUNK), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    set_out(c, true);
                    return true;
                }
                if (s <= 0) return false;
                c->wire_pos += static_cast<size_t>(s);
            }
            if (c->wire_pos == rec_.wire.size()) {
                queue(c, done_marker_.data(), done_marker_.size());
                c->stage = conn::done;
                // Counts the connection when its marker is queued, which may be before the socket
                // has taken it all; EPOLLOUT then sends the rest.
                done_.fetch_add(1);
                r = flush_out(c);
                if (r < 0) return false;
                set_out(c, r == 0);
                return true;
            }
            // Not yet due: woken by the timer. Waiting for a request: woken by its arrival.
            if (c->next_update >= due) timers.emplace(go_at + c->offset_ns + due * period, c);
        }
        set_out(c, false);
        return true;
    };
    // Parses what the client sent; false on a protocol failure.
    auto parse = [&](conn *c) -> bool {
        // Takes as many whole messages as have arrived and leaves a partial one in the buffer for
        // the next read. The bytes used are erased once, at the end.
        size_t pos = 0;
        for (;;) {
            const uint8_t *p = c->in.data() + pos;
            const size_t n = c->in.size() - pos;
            if (c->stage == conn::want_version) {
                if (n < 12) break;
                static const uint8_t security[2] = {1, 1};  // one type: None
                queue(c, security, 2);
                c->stage = conn::want_security;
                pos += 12;
            } else if (c->stage == conn::want_security) {
                if (n < 1) break;
                if (p[0] != 1) return false;
                static const uint8_t result[4] = {0, 0, 0, 0};
                queue(c, result, 4);
                c->stage = conn::want_client_init;
                pos += 1;
            } else if (c->stage == conn::want_client_init) {
                if (n < 1) break;
                queue(c, server_init_.data(), server_init_.size());
                c->stage = conn::ready;
                pos += 1;
            } else {
                if (n < 1) break;
                const size_t size = client_message_size(p, n);
                if (size == SIZE_MAX) return false;
                if (size == 0 || n < size) break;
                // Requests are also counted before the start, so one that arrived early lets the
                // first update go as soon as it is due.
                if (p[0] == 3) ++c->requests;
                pos += size;
            }
        }
        c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(pos));
        return true;
    };

    while (!stopping_) {
        if (go_at == 0 && go_at_ns_.load() != 0) {
            go_at = go_at_ns_.load();
            const int total = std::max(1, go_total_.load());
            for (conn *c : conns) {
                // Runs once per thread, and only here does a connection begin streaming, so the
                // handshakes must be finished before go is called.
                if (c->fd < 0 || c->stage != conn::ready) continue;
                const int slot = next_slot_.fetch_add(1);
                // Spreads the connections over one period so that they do not all send together.
                // Slots are shared by all threads: with 4 connections and 40 ms the lags are 0,
                // 10, 20 and 30 ms.
                c->offset_ns = period * static_cast<uint64_t>(slot) / static_cast<uint64_t>(total);
                c->stage = conn::streaming;
                if (!pump(c)) {
                    fail("scale server: send failed");
                    drop(c);
                }
            }
        }
        int wait_ms = MAX_WAIT_MS;
        if (!timers.empty()) {
            const uint64_t now = now_ns(), due = timers.top().first;
            // Rounded up to whole milliseconds: 1.2 ms becomes 2. Rounding down would turn the
            // last fraction into a wait of 0 and spin until the update is due.
            wait_ms = due <= now ? 0
                                 : static_cast<int>(std::min<uint64_t>(
                                       MAX_WAIT_MS, (due - now + NS_PER_MS - 1) / NS_PER_MS));
        }
        epoll_event evs[64];
        const int n = epoll_wait(ep, evs, 64, wait_ms);
        for (int i = 0; i < n; ++i) {
            conn *c = static_cast<conn *>(evs[i].data.ptr);
            if (c == nullptr) {
                for (;;) {
                    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd < 0) break;
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto *nc = new conn;
                    nc->fd = fd;
                    open_.fetch_add(1);
                    conns.push_back(nc);
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.ptr = nc;
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                    queue(nc, reinterpret_cast<const uint8_t *>("RFB 003.008\n"), 12);
                    if (!pump(nc)) drop(nc);
                }
                continue;
            }
            if (c->fd < 0) continue;
            bool ok = true;
            if (evs[i].events & EPOLLIN) {
                uint8_t buf[4096];
                for (;;) {
                    ssize_t r = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (r > 0) {
                        c->in.insert(c->in.end(), buf, buf + r);
                        continue;
                    }
                    // Zero means that the client closed its end. What it sent before that is still
                    // parsed below, and then the connection is dropped.
                    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ok = false;
                    break;
                }
                const conn::stage_t before = c->stage;
                if (!parse(c)) {
                    fail("scale server: unexpected client message");
                    ok = false;
                }
                if (ok && before != conn::ready && c->stage == conn::ready && !c->counted_ready) {
                    c->counted_ready = true;
                    if (!pump(c)) ok = false;
                    ready_.fetch_add(1);
                    continue;
                }
            }
            if (ok && (evs[i].events & (EPOLLIN | EPOLLOUT))) ok = pump(c);
            if (!ok || (evs[i].events & (EPOLLERR | EPOLLHUP))) {
                // Leaving after the last update is normal, as is leaving during stop; only a loss
                // in the middle of the stream is an error.
                if (c->stage == conn::streaming && !stopping_)
                    fail("scale server: a client went before the end of its updates");
                drop(c);
            }
        }
        // Read once for the whole loop: the entries that pump adds fall due later than this, so
        // the loop ends.
        const uint64_t now = now_ns();
        while (!timers.empty() && timers.top().first <= now) {
            conn *c = timers.top().second;
            timers.pop();
            // With want_out set the socket is full, and EPOLLOUT will resume the sending instead
            // of the timer.
            if (c->fd >= 0 && !c->want_out && !pump(c)) {
                fail("scale server: send failed");
                drop(c);
            }
        }
    }
    for (conn *c : conns) {
        if (c->fd >= 0) drop(c);
        delete c;
    }
    close(ep);
}
