/*
 * Plays a queued script of steps against one TCP client on loopback, on a thread of its own. The
 * step methods only append to steps_; after start(), run() accepts the client and passes the steps
 * in order to run_step(). Steps that send or wait go through pump(), which also drains the socket
 * into received_, and parse_locked() cuts that buffer into messages once begin_messages() has run.
 * mu_ guards the received data, the queue and the result flags, and cv_ wakes test threads waiting
 * on them. The connection and its TLS session belong to the peer thread and are used without the
 * lock.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vt {

using Clock = std::chrono::steady_clock;

size_t PeerView::count(uint8_t type) const {
    return static_cast<size_t>(
        std::count_if(messages.begin(), messages.end(),
                      [type](const ClientMessage &m) { return m.type == type; }));
}

// One struct serves every kind of step, and each step method fills just the fields its kind reads.
// label is the key for piece() in EXPECT but the failure text in WAIT, and timeout_ms doubles as
// the length of SLEEP and STALL.
struct ScriptedPeer::Step {
    enum Kind { SEND, EXPECT, WAIT, SLEEP, STALL, BEGIN, CALL, SHUT_WR, CLOSE, RESET, TLS };
    explicit Step(Kind k) : kind(k) {}
    Kind kind;
    Bytes data;
    bool may_fail = false;
    size_t n = 0;
    std::string label;
    int timeout_ms = 0;
    Pred pred;
    std::function<void()> fn;
    TlsServerConfig tls;
};

ScriptedPeer::ScriptedPeer() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    // Zeroing the address leaves the port at 0, which makes bind() pick a free one; getsockname()
    // then writes the real port back into a. On failure listen_fd_ and port_ both stay -1.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The socket listens from here on, so a client can connect before the peer thread gets round
    // to accepting it.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(s);
        return;
    }
    listen_fd_ = s;
    port_ = ntohs(a.sin_port);
}

void ScriptedPeer::set_receive_buffer(int bytes) {
    // Set on the listening socket because accepted sockets inherit it. Once a client has been
    // accepted the listener is gone and this does nothing.
    if (listen_fd_ >= 0) setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

ScriptedPeer::~ScriptedPeer() {
    // The thread has to be joined first, since accept_client() uses and closes listen_fd_ itself.
    stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// May run while the script is playing. The peer thread does not wait on cv_; when idle it notices
// the new step by checking steps_ in pump(), within about 5 ms.
ScriptedPeer &ScriptedPeer::add(Step step) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        steps_.push_back(std::make_unique<Step>(std::move(step)));
    }
    cv_.notify_all();
    return *this;
}

ScriptedPeer &ScriptedPeer::send(Bytes bytes, bool may_fail) {
    Step s(Step::SEND);
    s.data = std::move(bytes);
    s.may_fail = may_fail;
    return add(std::move(s));
}

ScriptedPeer &ScriptedPeer::expect(size_t n, const std::string &label, int timeout_ms) {
    Step s(Step::EXPECT);
    s.n = n;
    s.label = label;
    s.timeout_ms = timeout_ms;
    return add(std::move(s));
}

ScriptedPeer &ScriptedPeer::wait_bytes(size_t total, int timeout_ms) {
    // Counts from the first byte of the connection, handshake included, whatever expect() has
    // consumed. If the handshake took 14 bytes, waiting for a 10-byte message after it needs a
    // total of 24.
    return wait([total](const PeerView &v) { return v.received.size() >= total; },
                std::to_string(total) + " bytes in all", timeout_ms);
}

ScriptedPeer &ScriptedPeer::wait_count(uint8_t type, size_t n, int timeout_ms) {
    // n is a total since begin_messages(), not since the previous step: wait_count(t, 1) followed
    // by wait_count(t, 2) waits for one more message.
    return wait([type, n](const PeerView &v) { return v.count(type) >= n; },
                std::to_string(n) + " messages of type " + std::to_string(type), timeout_ms);
}

ScriptedPeer &ScriptedPeer::wait(Pred pred, const std::string &what, int timeout_ms) {
    Step s(Step::WAIT);
    s.pred = std::move(pred);
    s.label = what;
    s.timeout_ms = timeout_ms;
    return add(std::move(s));
}

ScriptedPeer &ScriptedPeer::sleep_ms(int ms) {
    Step s(Step::SLEEP);
    // Out-of-range values are clamped rather than refused: 5000 becomes 2000 and -1 becomes 0.
    s.timeout_ms = std::clamp(ms, 0, 2000);
    return add(std::move(s));
}

ScriptedPeer &ScriptedPeer::stall(int max_ms) {
    Step s(Step::STALL);
    s.timeout_ms = max_ms;
    return add(std::move(s));
}

ScriptedPeer &ScriptedPeer::begin_messages() {
    return add(Step(Step::BEGIN));
}

ScriptedPeer &ScriptedPeer::call(std::function<void()> fn) {
    Step s(Step::CALL);
    s.fn = std::move(fn);
    return add(std::move(s));
}

ScriptedPeer &ScriptedPeer::shutdown_write() {
    return add(Step(Step::SHUT_WR));
}

ScriptedPeer &ScriptedPeer::start_tls(TlsServerConfig config, bool may_fail) {
    Step s(Step::TLS);
    s.tls = std::move(config);
    s.may_fail = may_fail;
    return add(std::move(s));
}

ScriptedPeer &ScriptedPeer::close() {
    return add(Step(Step::CLOSE));
}

ScriptedPeer &ScriptedPeer::reset() {
    return add(Step(Step::RESET));
}

void ScriptedPeer::start(int accept_timeout_ms) {
    // A second call has no effect, so a peer serves one run in its life.
    if (started_.exchange(true)) return;
    thread_ = std::thread([this, accept_timeout_ms] { run(accept_timeout_ms); });
}

// Can be called repeatedly, and before start(). It must not be called from a call() step, because
// the thread would then join itself. stop_ is never cleared, so a later start() gives up at once
// without recording a failure.
void ScriptedPeer::stop() {
    stop_ = true;
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Keeps the first reason only, as later ones tend to follow from it. It takes mu_, which is not
// recursive, so callers must have released the lock.
void ScriptedPeer::fail(const std::string &why) {
    std::lock_guard<std::mutex> lk(mu_);
    if (failure_.empty()) failure_ = why;
}

// Must not block, or pump() could not honour its deadline or stop(). The plain path gets this from
// MSG_DONTWAIT, the TLS path from O_NONBLOCK, set by the TLS step.
ssize_t ScriptedPeer::raw_recv(void *buf, size_t n) {
    if (tls_) return tls_->recv(buf, n);
    return recv(conn_fd_, buf, n, MSG_DONTWAIT);
}

ssize_t ScriptedPeer::raw_send(const void *buf, size_t n) {
    if (tls_) return tls_->send(buf, n);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could kill the whole test process.
    return ::send(conn_fd_, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Can be called twice: conn_fd_ is -1 after the first call. The TLS goodbye needs the open socket,
// so it comes before the shutdown.
void ScriptedPeer::close_conn() {
    if (conn_fd_ >= 0 && tls_) tls_->bye();
    tls_.reset();
    if (conn_fd_ < 0) return;
    shutdown(conn_fd_, SHUT_RDWR);
    ::close(conn_fd_);
    conn_fd_ = -1;
}

bool ScriptedPeer::accept_client(int accept_timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(accept_timeout_ms);
    while (!stop_ && Clock::now() < deadline) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Short 5 ms polls let stop() end the wait early. Errors and interrupted calls just lead
        // to another try until the deadline.
        if (poll(&p, 1, 5) <= 0) continue;
        int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        // Without this, Nagle's algorithm could hold back a small send until the previous one is
        // acknowledged, blurring the timing of the script.
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // From here the peer has its one client. Closing the listener makes further connection
        // attempts fail instead of sitting in the backlog.
        conn_fd_ = c;
        ::close(listen_fd_);
        listen_fd_ = -1;
        std::lock_guard<std::mutex> lk(mu_);
        accepted_ = true;
        return true;
    }
    return false;
}

// The caller holds mu_. Called after each read and from the BEGIN step, it carries on at
// parse_pos_, so no message is reported twice.
void ScriptedPeer::parse_locked() {
    // SIZE_MAX means begin_messages() has not run, so the bytes so far belong to the handshake.
    if (message_start_ == SIZE_MAX) return;
    parse_pos_ = std::max(parse_pos_, message_start_);
    while (!parse_error_ && parse_pos_ < received_.size()) {
        size_t avail = received_.size() - parse_pos_;
        long len = rfb::client_message_length(&received_[parse_pos_], avail);
        if (len < 0) {
            // Sticky: with the boundary lost nothing more is parsed, though received_ keeps
            // growing.
            parse_error_ = true;
            break;
        }
        // Either the length cannot be told yet (0) or the message is incomplete: with 6 of 10
        // bytes there, parse_pos_ stays put until a later read brings the rest.
        if (len == 0 || avail < static_cast<size_t>(len)) break;
        auto first = received_.begin() + static_cast<std::ptrdiff_t>(parse_pos_);
        messages_.push_back({received_[parse_pos_], Bytes(first, first + len)});
        parse_pos_ += static_cast<size_t>(len);
    }
}

// Reads whatever is waiting (bounded, so that sends get their turn). False once the client closed.
bool ScriptedPeer::read_available() {
    uint8_t buf[65536];
    // At most 16 reads of 64 KiB, so 1 MiB per call; a client that never stops sending cannot
    // starve the sending side or the deadline check in pump().
    for (int round = 0; round < 16; ++round) {
        ssize_t n = raw_recv(buf, sizeof buf);
        // Saved at once, because later calls such as taking the lock may change errno.
        int err = errno;
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return true;
        std::lock_guard<std::mutex> lk(mu_);
        // 0 is an orderly end of stream. Any other error also counts as closed, but only
        // ECONNRESET marks a reset.
        if (n <= 0) {
            client_closed_ = true;
            client_reset_ = client_reset_ || (n < 0 && err == ECONNRESET);
            cv_.notify_all();
            return false;
        }
        received_.insert(received_.end(), buf, buf + n);
        parse_locked();
        cv_.notify_all();
    }
    return true;
}

// Reads (and sends *out, when given) until done() holds under the lock, the time runs out, the
// client closes, or stop() is called.
ScriptedPeer::Pump ScriptedPeer::pump(int timeout_ms, const std::function<bool()> &done,
                                      const Bytes *out) {
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        if (stop_) return Pump::stopped;
        bool eof;
        {
            std::lock_guard<std::mutex> lk(mu_);
            // Checked before end of stream and deadline, so data that arrived just before the
            // client closed still satisfies the step, and a timeout of 0 still tests the condition
            // once. done() runs with mu_ held.
            if (done()) return Pump::met;
            eof = client_closed_;
        }
        auto now = Clock::now();
        if (now >= deadline) return Pump::timeout;
        // At most 5 ms, so that stop() and newly added steps are noticed soon. The added 1 makes
        // up for rounding down: with 0.4 ms left the slice is 1 ms, not a busy loop of zero-length
        // polls.
        int slice = static_cast<int>(std::min<long long>(
            5, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
        bool sending = out && sent_ < out->size();
        // After a close or reset step there is nothing to poll. Sending fails at once, while other
        // waits go on sleeping until the condition or the deadline.
        if (conn_fd_ < 0) {
            if (sending) return Pump::send_error;
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
            continue;
        }
        if (eof && !sending) return Pump::eof;
        // After end of stream POLLIN would be ready all the time and make this loop spin, so only
        // writing is watched. The client may have closed just its sending side, so a send may
        // still go through.
        pollfd p{conn_fd_, static_cast<short>((eof ? 0 : POLLIN) | (sending ? POLLOUT : 0)), 0};
        // Bytes TLS has decrypted already do not show on the socket.
        const bool decrypted = tls_ && !eof && tls_->pending() > 0;
        // With decrypted bytes waiting, poll() must not sleep, as the socket itself may stay
        // silent.
        int r = poll(&p, 1, decrypted ? 0 : slice);
        if (decrypted) p.revents |= POLLIN;
        if (r < 0) continue;  // EINTR
        if (!eof && (p.revents & (POLLIN | POLLHUP | POLLERR))) read_available();
        if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            // Sending in chunks of at most 64 KiB gives reading a turn in between, so two sides
            // with full buffers do not block each other.
            size_t chunk = std::min<size_t>(out->size() - sent_, 65536);
            ssize_t n = raw_send(out->data() + sent_, chunk);
            int err = errno;
            if (n > 0) {
                sent_ += static_cast<size_t>(n);
            } else if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
                std::lock_guard<std::mutex> lk(mu_);
                if (err == ECONNRESET) client_reset_ = true;
                return Pump::send_error;
            }
        }
    }
}

// Runs on the peer thread without mu_ held. Being stopped is not a failure, so such steps return
// without recording one.
void ScriptedPeer::run_step(Step &st) {
    auto view_pred = [this](const Pred &p) {
        return p(PeerView{received_, messages_, client_closed_});
    };
    switch (st.kind) {
        case Step::SEND: {
            sent_ = 0;
            const Bytes *out = &st.data;
            // A send has a fixed limit of 60 seconds. Empty data is complete at the first check.
            Pump r = pump(
                60000, [this, out] { return sent_ == out->size(); }, out);
            if (r == Pump::stopped) return;
            if (r != Pump::met && !st.may_fail)
                fail("send of " + std::to_string(st.data.size()) + " bytes failed after " +
                     std::to_string(sent_));
            return;
        }
        case Step::EXPECT: {
            size_t n = st.n;
            Pump r = pump(
                st.timeout_ms, [this, n] { return received_.size() >= cursor_ + n; }, nullptr);
            if (r == Pump::stopped) return;
            if (r != Pump::met) {
                fail("expected " + std::to_string(n) + " bytes" +
                     (st.label.empty() ? "" : " (" + st.label + ")") +
                     (r == Pump::eof ? ": client closed" : ": timed out"));
                return;
            }
            std::lock_guard<std::mutex> lk(mu_);
            // The lock was released after pump(), but received_ only grows, so the n bytes are
            // still there. A label used twice keeps the later piece.
            auto first = received_.begin() + static_cast<std::ptrdiff_t>(cursor_);
            pieces_[st.label] = Bytes(first, first + static_cast<std::ptrdiff_t>(n));
            cursor_ += n;
            return;
        }
        case Step::WAIT: {
            Pump r = pump(
                st.timeout_ms, [&] { return view_pred(st.pred); }, nullptr);
            if (r == Pump::stopped || r == Pump::met) return;
            fail("waited for " + st.label + (r == Pump::eof ? ": client closed" : ": timed out"));
            return;
        }
        case Step::SLEEP:
            // The condition is never true, so the pause ends by time, end of stream or stop(), and
            // none of these is a failure.
            pump(
                st.timeout_ms, [] { return false; }, nullptr);
            return;
        case Step::STALL:
            // Running out of time is as good an outcome as the client closing, so the result is
            // ignored.
            pump(
                st.timeout_ms, [this] { return client_closed_; }, nullptr);
            return;
        case Step::BEGIN: {
            std::lock_guard<std::mutex> lk(mu_);
            // After a 3.8 handshake without authentication the reads were 12 + 1 + 1 bytes, so
            // messages start at offset 14. Parsing at once picks up messages that arrived before
            // this step ran.
            message_start_ = cursor_;
            parse_locked();
            cv_.notify_all();
            return;
        }
        case Step::CALL:
            // Called without the lock, so fn may inspect the peer or add steps. Nothing is read
            // from the client until it returns.
            st.fn();
            return;
        case Step::SHUT_WR:
            // The TLS goodbye has to go out while the write side is still open.
            if (conn_fd_ >= 0 && tls_) tls_->bye();
            if (conn_fd_ >= 0) shutdown(conn_fd_, SHUT_WR);
            return;
        case Step::TLS: {
            if (conn_fd_ < 0) {
                fail("TLS without a connection");
                return;
            }
            fcntl(conn_fd_, F_SETFL, fcntl(conn_fd_, F_GETFL) | O_NONBLOCK);
            // Stored in tls_ only after success, so raw_recv() and raw_send() never use a
            // half-made session.
            auto tls = std::make_unique<PeerTls>();
            if (tls->handshake(conn_fd_, st.tls, 5000)) {
                tls_ = std::move(tls);
                return;
            }
            {
                // The inner scope releases mu_ before fail() takes it again.
                std::lock_guard<std::mutex> lk(mu_);
                tls_error_ = tls->error();
            }
            if (!st.may_fail) fail("TLS handshake failed: " + tls->error());
            close_conn();
            return;
        }
        case Step::CLOSE:
            close_conn();
            return;
        case Step::RESET:
            // No TLS goodbye and no shutdown() here, unlike close_conn(): a zero linger time makes
            // close() drop unsent data and send a reset, and an orderly end sent first would spoil
            // that.
            tls_.reset();
            if (conn_fd_ >= 0) {
                linger lg{1, 0};
                setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                ::close(conn_fd_);
                conn_fd_ = -1;
            }
            return;
    }
}

void ScriptedPeer::run(int accept_timeout_ms) {
    // Signals that tests aim at the client's threads must not disturb the peer.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGPROF, SIGVTALRM, SIGCHLD}) sigaddset(&set, sig);
    // The mask applies to this thread only; a blocked signal sent to the process goes to another
    // thread that accepts it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    if (!accept_client(accept_timeout_ms)) {
        if (!stop_) fail("no client connected");
    } else {
        for (;;) {
            std::unique_ptr<Step> step;
            {
                std::lock_guard<std::mutex> lk(mu_);
                if (!steps_.empty()) {
                    step = std::move(steps_.front());
                    steps_.pop_front();
                    // Set under the same lock that pops the step; otherwise script_done() could
                    // see an empty queue while the last step has yet to run.
                    busy_ = true;
                }
            }
            if (!step) {
                // The queue is empty. Without a connection the run is over; with one, the peer
                // keeps reading until a step is added, the client closes, idle_ms_ passes or
                // stop() is called.
                if (conn_fd_ < 0) break;
                Pump r = pump(
                    idle_ms_, [this] { return !steps_.empty(); }, nullptr);
                if (r == Pump::met) continue;
                break;
            }
            run_step(*step);
            {
                std::lock_guard<std::mutex> lk(mu_);
                busy_ = false;
                cv_.notify_all();
            }
            // A failure leaves the remaining steps in the queue unplayed.
            if (stop_ || !failure().empty()) break;
        }
    }
    // Closed before done_ is set, so whoever waits for done_ finds the connection already shut.
    close_conn();
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
    cv_.notify_all();
}

// --- Inspection --------------------------------------------------------------------------------

Bytes ScriptedPeer::received() const {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
}

Bytes ScriptedPeer::piece(const std::string &label) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = pieces_.find(label);
    return it == pieces_.end() ? Bytes{} : it->second;
}

std::vector<ClientMessage> ScriptedPeer::messages() const {
    std::lock_guard<std::mutex> lk(mu_);
    return messages_;
}

std::vector<ClientMessage> ScriptedPeer::messages_of(uint8_t type) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<ClientMessage> out;
    for (const ClientMessage &m : messages_)
        if (m.type == type) out.push_back(m);
    return out;
}

size_t ScriptedPeer::count(uint8_t type) const {
    std::lock_guard<std::mutex> lk(mu_);
    return PeerView{received_, messages_, client_closed_}.count(type);
}

size_t ScriptedPeer::pending_bytes() const {
    std::lock_guard<std::mutex> lk(mu_);
    // Before begin_messages() this counts what expect() has not consumed. Afterwards, with
    // messages starting at 14, one 10-byte message parsed and 27 bytes received, it gives 27 - 24
    // = 3.
    size_t start = std::max(parse_pos_, message_start_ == SIZE_MAX ? cursor_ : message_start_);
    return received_.size() > start ? received_.size() - start : 0;
}

bool ScriptedPeer::parse_error() const {
    std::lock_guard<std::mutex> lk(mu_);
    return parse_error_;
}

bool ScriptedPeer::accepted() const {
    std::lock_guard<std::mutex> lk(mu_);
    return accepted_;
}

bool ScriptedPeer::client_closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return client_closed_;
}

bool ScriptedPeer::client_reset() const {
    std::lock_guard<std::mutex> lk(mu_);
    return client_reset_;
}

bool ScriptedPeer::script_done() const {
    std::lock_guard<std::mutex> lk(mu_);
    // Also true after a failure or stop(), so it does not mean success; check failure() too. The
    // second part covers a script that has run out while the connection stays open.
    return done_ || (accepted_ && steps_.empty() && !busy_);
}

std::string ScriptedPeer::failure() const {
    std::lock_guard<std::mutex> lk(mu_);
    return failure_;
}

std::string ScriptedPeer::tls_error() const {
    std::lock_guard<std::mutex> lk(mu_);
    return tls_error_;
}

// cond runs with mu_ held, and the lock is released only while sleeping. It is tested before the
// deadline, so a timeout of 0 checks once.
bool ScriptedPeer::wait_locked(const std::function<bool()> &cond, int timeout_ms) const {
    std::unique_lock<std::mutex> lk(mu_);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        auto now = Clock::now();
        if (now >= deadline) return false;
        // Short slices, since a predicate may also look at state outside the peer.
        cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(2)));
    }
    return true;
}

bool ScriptedPeer::wait_for(Pred pred, int timeout_ms) const {
    return wait_locked(
        [&] {
            return pred(PeerView{received_, messages_, client_closed_});
        },
        timeout_ms);
}

bool ScriptedPeer::wait_for_count(uint8_t type, size_t n, int timeout_ms) const {
    return wait_for([type, n](const PeerView &v) { return v.count(type) >= n; }, timeout_ms);
}

bool ScriptedPeer::wait_client_closed(int timeout_ms) const {
    // done_ ends the wait as well, because client_closed_ may stay false when the peer closes
    // first. A true result therefore does not prove that the client closed.
    return wait_locked([this] { return client_closed_ || done_; }, timeout_ms);
}

bool ScriptedPeer::wait_script_done(int timeout_ms) const {
    return wait_locked([this] { return done_ || (accepted_ && steps_.empty() && !busy_); },
                       timeout_ms);
}

// --- Handshake and client helpers --------------------------------------------------------------

void script_handshake(ScriptedPeer &peer, const Handshake &hs) {
    peer.send(hs.greeting.empty() ? rfb::greeting(3, hs.version) : hs.greeting);
    peer.expect(12, "version");
    // Follows hs.security, not the choice the client makes, so with a custom offered list the two
    // have to agree or the script waits for the wrong bytes.
    bool auth = hs.security == 2;
    if (hs.version == 3) {
        uint32_t word = hs.type_word != 0 ? hs.type_word : hs.security;
        peer.send(rfb::u32_bytes(word));
        // In 3.3 the server dictates the type and reads no choice. Only the low byte is compared,
        // so a type_word of 0x00000102 also leads to the challenge.
        auth = (word & 0xFF) == 2;
    } else {
        peer.send(rfb::security_types(hs.offered.empty() ? Bytes{hs.security} : hs.offered));
        peer.expect(1, "choice");
    }
    if (auth) {
        peer.send(Bytes(hs.challenge.begin(), hs.challenge.end()));
        peer.expect(16, "response");
    }
    // Without authentication only 3.8 sends a result; 3.7 and 3.3 go straight to the client's init
    // byte.
    if (auth || hs.version == 8) {
        peer.send(rfb::u32_bytes(hs.security_result));
        // Leaves out begin_messages() too, so whatever the client sends after a refusal is not
        // parsed as messages.
        if (hs.security_result != 0) return;
    }
    peer.expect(1, "client_init");
    peer.send(rfb::server_init(hs.width, hs.height, hs.name));
    peer.begin_messages();
}

ClientPtr make_client() {
    return ClientPtr(vnc_create());
}

int connect_client(vnc_client *client, const ScriptedPeer &peer, const char *password) {
    return vnc_connect(client, "127.0.0.1", peer.port(), password);
}

}  // namespace vt
