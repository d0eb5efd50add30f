/*
 * Runs a client's TLS session over a connected socket that it does not own. open() sets up
 * credentials and drives the handshake; after that receive() and send_whole() move data, and
 * close() returns the object to its empty state. The library reaches the socket through callbacks
 * that do not block in send or recv, so lock_, which guards the session, is released before the
 * waits for the socket. Bytes decrypted while looking for readiness or for the peer's end are kept
 * in held_buf_, and receive() hands them out first.
 */
#include "net/tls_session.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/wait.h"

namespace {

// How often a handshake in progress looks at its deadline and at a cancel.
constexpr int HANDSHAKE_SLICE_MS = 50;
// Anonymous Diffie-Hellman exists up to TLS 1.2 only; nothing else is offered, so that a server
// cannot turn an anonymous sub-type into a certificate the client would not check.
constexpr const char *ANONYMOUS_PRIORITY = "NORMAL:-VERS-TLS1.3:-KX-ALL:+ANON-ECDH:+ANON-DH";

gnutls_session_t as_session(void *p) {
    return static_cast<gnutls_session_t>(p);
}

// The library is given the address of fd_, not its value, so each callback reads the descriptor as
// it is at that moment.
int fd_of(gnutls_transport_ptr_t p) {
    return static_cast<std::atomic<int> *>(p)->load(std::memory_order_relaxed);
}

// Sends without blocking, because the library calls this while the session's lock is held. A full
// socket buffer gives EAGAIN, which the library reports as GNUTLS_E_AGAIN, and the callers do
// their waiting outside.
ssize_t push_parts(gnutls_transport_ptr_t p, const giovec_t *iov, int count) {
    const int fd = fd_of(p);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(reinterpret_cast<const iovec *>(iov));
    m.msg_iovlen = static_cast<size_t>(count);
    return sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t pull(gnutls_transport_ptr_t p, void *buf, size_t n) {
    const int fd = fd_of(p);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return recv(fd, buf, n, MSG_DONTWAIT);
}

int pull_timeout(gnutls_transport_ptr_t p, unsigned int ms) {
    const int fd = fd_of(p);
    // Without a descriptor the answer is the one for a timeout: nothing to read.
    if (fd < 0) return 0;
    return poll_one(fd, POLLIN, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(ms));
}

// The 16 bytes hold an IPv6 address, the larger of the two forms; inet_pton returns 1 just for a
// well-formed address.
bool is_ip_literal(const std::string &name) {
    uint8_t addr[16];
    return inet_pton(AF_INET, name.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

// What a failed check says, in words; the library's own wording for anything else.
std::string verification_text(gnutls_session_t s, const std::string &name) {
    const unsigned status = gnutls_session_get_verify_cert_status(s);
    static const struct {
        unsigned bit;
        const char *text;
    } reasons[] = {
        {GNUTLS_CERT_SIGNER_NOT_FOUND, "unknown issuer"},
        {GNUTLS_CERT_SIGNER_NOT_CA, "issuer is not a CA"},
        {GNUTLS_CERT_EXPIRED, "expired"},
        {GNUTLS_CERT_NOT_ACTIVATED, "not yet valid"},
        {GNUTLS_CERT_REVOKED, "revoked"},
        {GNUTLS_CERT_SIGNATURE_FAILURE, "bad signature"},
        {GNUTLS_CERT_INSECURE_ALGORITHM, "insecure algorithm"},
        {GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE, "issuer's constraints not met"},
        {GNUTLS_CERT_PURPOSE_MISMATCH, "not meant for a server"},
    };
    std::string text;
    // GNUTLS_CERT_INVALID is the general mark that goes with the specific reasons, so it counts as
    // known and does not by itself add the library's wording to a text already found.
    unsigned known = GNUTLS_CERT_INVALID;
    for (const auto &r : reasons) {
        known |= r.bit;
        if ((status & r.bit) == 0) continue;
        if (!text.empty()) text += ", ";
        text += r.text;
    }
    if (status & GNUTLS_CERT_UNEXPECTED_OWNER) {
        known |= GNUTLS_CERT_UNEXPECTED_OWNER;
        if (!text.empty()) text += ", ";
        text += "host name mismatch (the certificate is not for " + name + ")";
    }
    // Invalid and expired together give just "expired". A bit outside the table adds the library's
    // wording after "; ", and a status that matched no reason gets that wording alone.
    if ((status & ~known) != 0 || text.empty()) {
        gnutls_datum_t out{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
            if (!text.empty()) text += "; ";
            text += std::string(reinterpret_cast<const char *>(out.data), out.size);
            gnutls_free(out.data);
        }
    }
    return text.empty() ? "rejected" : text;
}

}  // namespace

tls_session::~tls_session() {
    close();
}

bool tls_session::open(int fd, const tls_options &options,
                       std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()> &stop, std::string *error) {
    // close() takes lock_ itself, so it must run before the guard below.
    close();
    std::unique_lock<std::mutex> guard(lock_);
    // Callers build the text before this runs, so it can still draw on the session that close()
    // then frees. The lock is let go first because close() takes it again; some failures come here
    // with it already released, hence the check.
    auto give_up = [&](const std::string &text) {
        *error = text;
        if (guard.owns_lock()) guard.unlock();
        close();
        return false;
    };
    gnutls_session_t s = nullptr;
    if (gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NONBLOCK) != GNUTLS_E_SUCCESS)
        return give_up("TLS set-up failed");
    // The session and, further down, the credentials go into the members as soon as they exist, so
    // that close() frees them on whichever later step fails.
    session_ = s;
    fd_ = fd;
    int r;
    if (options.anonymous) {
        gnutls_anon_client_credentials_t anon = nullptr;
        if (gnutls_anon_allocate_client_credentials(&anon) != GNUTLS_E_SUCCESS)
            return give_up("TLS set-up failed");
        anon_ = anon;
        r = gnutls_credentials_set(s, GNUTLS_CRD_ANON, anon);
        if (r == GNUTLS_E_SUCCESS) r = gnutls_priority_set_direct(s, ANONYMOUS_PRIORITY, nullptr);
    } else {
        gnutls_certificate_credentials_t certs = nullptr;
        if (gnutls_certificate_allocate_credentials(&certs) != GNUTLS_E_SUCCESS)
            return give_up("TLS set-up failed");
        certs_ = certs;
        if (!options.ca_file.empty()) {
            // The result is the number of certificates loaded, or a negative error code, so an
            // unreadable file and one with no certificate get different messages.
            const int n = gnutls_certificate_set_x509_trust_file(certs, options.ca_file.c_str(),
                                                                 GNUTLS_X509_FMT_PEM);
            if (n < 0)
                return give_up("Cannot read the CA file " + options.ca_file + ": " +
                               gnutls_strerror(n));
            if (n == 0) return give_up("No CA certificate in " + options.ca_file);
        } else if (gnutls_certificate_set_x509_system_trust(certs) <= 0) {
            return give_up("No CA file given and the system's trust store is empty");
        }
        r = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, certs);
        if (r == GNUTLS_E_SUCCESS) r = gnutls_set_default_priority(s);
        const std::string &name = options.server_name;
        if (r == GNUTLS_E_SUCCESS && !name.empty() && !is_ip_literal(name))
            r = gnutls_server_name_set(s, GNUTLS_NAME_DNS, name.data(), name.size());
        // The name is checked against the certificate as part of the handshake (an address
        // against the certificate's IP addresses).
        if (r == GNUTLS_E_SUCCESS)
            gnutls_session_set_verify_cert(s, name.empty() ? nullptr : name.c_str(), 0);
    }
    if (r != GNUTLS_E_SUCCESS)
        return give_up(std::string("TLS set-up failed: ") + gnutls_strerror(r));
    // The session keeps this pointer, so this object must stay at its address while the session is
    // open.
    gnutls_transport_set_ptr(s, &fd_);
    gnutls_transport_set_vec_push_function(s, push_parts);
    gnutls_transport_set_pull_function(s, pull);
    gnutls_transport_set_pull_timeout_function(s, pull_timeout);
    for (;;) {
        r = gnutls_handshake(s);
        if (r == GNUTLS_E_SUCCESS) break;
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED || gnutls_error_is_fatal(r) == 0) {
            // Direction 1 means the library was stopped while writing, so the wait is for room;
            // otherwise it is for bytes from the server.
            const short events = gnutls_record_get_direction(s) == 1 ? POLLOUT : POLLIN;
            // The waits and the cancel's check (which takes the connection's locks, some of
            // them held around close()) happen without the session's lock.
            guard.unlock();
            if (stop()) return give_up("TLS handshake cancelled");
            const int left = ms_until(deadline);
            if (left == 0) return give_up("TLS handshake timed out");
            // Short slices let stop() be asked again soon: with 120 ms left and a silent server
            // the waits are about 50, 50 and 20 ms, and the next pass times out.
            poll_one(fd, events, std::min(left, HANDSHAKE_SLICE_MS));
            guard.lock();
            continue;
        }
        if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR)
            return give_up("TLS certificate verification failed: " +
                           verification_text(s, options.server_name));
        return give_up(std::string("TLS handshake failed: ") + gnutls_strerror(r));
    }
    // Set once the handshake is complete: send_whole() and say_goodbye() refuse to use the session
    // before this.
    active_ = true;
    note_ready_locked();
    return true;
}

std::string tls_session::description() {
    std::lock_guard<std::mutex> guard(lock_);
    if (session_ == nullptr) return "";
    // The library allocates this string, so it is copied and then freed with gnutls_free.
    char *d = gnutls_session_get_desc(as_session(session_));
    if (d == nullptr) return "";
    std::string text(d);
    gnutls_free(d);
    return text;
}

// May be called again or with nothing open, as the null checks skip what is absent. The session
// goes before the credentials because it refers to them without owning them. The socket is
// forgotten here, not closed.
void tls_session::close() {
    std::lock_guard<std::mutex> guard(lock_);
    active_ = false;
    if (session_ != nullptr) gnutls_deinit(as_session(session_));
    if (anon_ != nullptr)
        gnutls_anon_free_client_credentials(static_cast<gnutls_anon_client_credentials_t>(anon_));
    if (certs_ != nullptr)
        gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(certs_));
    session_ = anon_ = certs_ = nullptr;
    fd_ = -1;
    failed_ = closed_ = false;
    goodbye_said_ = false;
    ready_ = 0;
    held_pos_ = held_end_ = 0;
}

void tls_session::say_goodbye() {
    std::lock_guard<std::mutex> guard(lock_);
    if (session_ == nullptr || !active_ || goodbye_said_) return;
    goodbye_said_ = true;
    // GNUTLS_SHUT_WR sends our close_notify without waiting for the server's, and reading stays
    // possible.
    gnutls_bye(as_session(session_), GNUTLS_SHUT_WR);
}

// Publishes the decrypted bytes that can be read at once, with lock_ held: 100 in held_buf_ and
// 300 still inside the library make 400. It must follow each change to either, or waiting() would
// report an old count.
void tls_session::note_ready_locked() {
    const size_t pending =
        session_ != nullptr ? gnutls_record_check_pending(as_session(session_)) : 0;
    ready_.store(held() + pending, std::memory_order_relaxed);
}

// Turns the library's results into four outcomes, with lock_ held. An end or a fatal error is
// remembered in closed_ or failed_, so later calls give the same answer without asking the library
// again, until close() clears both.
tls_session::got tls_session::receive_locked(uint8_t *p, size_t n, size_t *count) {
    *count = 0;
    if (session_ == nullptr || failed_) return got::failed;
    if (closed_) return got::closed;
    for (;;) {
        const ssize_t r = gnutls_record_recv(as_session(session_), p, n);
        if (r > 0) {
            *count = static_cast<size_t>(r);
            return got::bytes;
        }
        if (r == GNUTLS_E_AGAIN) return got::again;
        // A renegotiation the server asks for is declined by going on; a warning alert is news.
        if (r == GNUTLS_E_INTERRUPTED || r == GNUTLS_E_REHANDSHAKE ||
            (r < 0 && gnutls_error_is_fatal(static_cast<int>(r)) == 0))
            continue;
        // close_notify, or an end of the stream without it: the server ended the connection.
        if (r == 0 || r == GNUTLS_E_PREMATURE_TERMINATION) {
            closed_ = true;
            return got::closed;
        }
        failed_ = true;
        return got::failed;
    }
}

// Does nothing while held bytes remain, since reading into the buffer would overwrite them. An end
// or error is not returned but left in closed_ and failed_, which the callers look at next.
void tls_session::fill_locked() {
    if (held() > 0) return;
    size_t k = 0;
    held_pos_ = held_end_ = 0;
    if (receive_locked(held_buf_, sizeof held_buf_, &k) == got::bytes) held_end_ = k;
    note_ready_locked();
}

ssize_t tls_session::receive(iovec *iov, int count, bool dont_wait) {
    for (;;) {
        got last = got::again;
        size_t total = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (int i = 0; i < count; ++i) {
                auto *p = static_cast<uint8_t *>(iov[i].iov_base);
                size_t left = iov[i].iov_len;
                // Held bytes were decrypted before anything still in the library, so they go first
                // to keep the order. With 10 held and room for 4 and 20, the first part gets 4,
                // the second the other 6, and the library is asked for the remaining 14.
                const size_t k = std::min(held(), left);
                if (k > 0) {
                    std::memcpy(p, held_buf_ + held_pos_, k);
                    held_pos_ += k;
                    p += k;
                    left -= k;
                    total += k;
                }
                while (left > 0 && held() == 0) {
                    size_t got_now = 0;
                    last = receive_locked(p, left, &got_now);
                    if (last != got::bytes) break;
                    p += got_now;
                    left -= got_now;
                    total += got_now;
                }
                // A part that is not full means nothing more can be had now; going on to the next
                // would leave a gap in the data.
                if (left > 0) break;
            }
            note_ready_locked();
        }
        // Bytes win over an end met in the same pass; the end is remembered, and the next call
        // reports it.
        if (total > 0) return static_cast<ssize_t>(total);
        if (last == got::closed) {
            errno = 0;
            return -1;
        }
        if (last == got::failed) {
            errno = ECONNRESET;
            return -1;
        }
        if (dont_wait) {
            errno = EAGAIN;
            return -1;
        }
        short events = 0;
        // Reached with the lock released, so a send can go on meanwhile. A failed wait and one
        // that ran out both end as ETIMEDOUT.
        if (wait_readable(stall_ms_, &events) <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

// Returns 1 for an ended session as well, with POLLHUP added, so that the reader goes on to
// receive() and learns there how it ended.
int tls_session::wait_readable(int timeout_ms, short *revents) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    bool polled = false;  // a wait of 0 still looks once, as poll does
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Bytes that the library has already decrypted are no longer in the socket, so a poll
            // alone could wait although data is at hand.
            const bool pending =
                session_ != nullptr && gnutls_record_check_pending(as_session(session_)) > 0;
            if (held() > 0 || pending) {
                if (revents != nullptr) *revents = POLLIN;
                return 1;
            }
            if (failed_ || closed_ || session_ == nullptr) {
                if (revents != nullptr) *revents = POLLIN | POLLHUP;
                return 1;
            }
        }
        const int left = timeout_ms < 0 ? -1 : ms_until(deadline);
        // With a timeout of 0 the first pass still polls. If just part of a record was there, the
        // second pass finds nothing held, sees polled set and returns 0.
        if (left == 0 && polled) return 0;
        polled = true;
        short events = 0;
        const int r = poll_one(fd_.load(), POLLIN, left, &events);
        if (r <= 0) return r;
        // Readable may be part of a record only: decrypt what is there, then look again.
        std::lock_guard<std::mutex> guard(lock_);
        // Besides bytes, this can record a close or a failure, which the checks at the top of the
        // next pass then report.
        fill_locked();
    }
}

// Takes no lock, so it does not wait for a receive or send in progress. Encrypted bytes still in
// the socket are not counted.
uint64_t tls_session::waiting() {
    return ready_.load(std::memory_order_relaxed);
}

bool tls_session::peer_gone() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (session_ == nullptr) return false;
        // The server's close_notify comes encrypted, so a look at the socket alone would take it
        // for data. Bytes decrypted on the way stay held for receive(), and while there are some
        // the peer does not count as gone.
        fill_locked();
        if (held() > 0) return false;
        if (failed_ || closed_) return true;
    }
    const int fd = fd_.load();
    if (fd < 0) return false;
    char b;
    // A peek, because taking even one byte would break the encrypted stream for the library.
    const ssize_t r = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0) return true;
    return r < 0 && (errno == ECONNRESET || errno == EPIPE);
}

bool tls_session::send_whole(const iovec *parts, int count, int stall_ms,
                             std::chrono::steady_clock::time_point deadline) {
    // Small messages go out as one record; a long one (a clipboard text) part by part.
    uint8_t joined[4096];
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += parts[i].iov_len;
    iovec one{joined, total};
    // Parts of 1, 3 and 500 bytes go out as one piece of 504. A total of 4096 still fits, 4097
    // does not, and a single part needs no copy.
    if (count > 1 && total <= sizeof joined) {
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
            // An empty part may have a null base, which memcpy does not allow even for no bytes.
            if (parts[i].iov_len > 0) std::memcpy(joined + at, parts[i].iov_base, parts[i].iov_len);
            at += parts[i].iov_len;
        }
        parts = &one;
        count = 1;
    }
    for (int i = 0; i < count; ++i) {
        const auto *p = static_cast<const uint8_t *>(parts[i].iov_base);
        size_t off = 0;
        while (off < parts[i].iov_len) {
            ssize_t r;
            {
                // Taken for each send call and not for the whole message, so that receives can run
                // during the waits. Messages must therefore come from one sender at a time, or
                // their pieces would mix.
                std::lock_guard<std::mutex> guard(lock_);
                if (session_ == nullptr || !active_) {
                    errno = EPIPE;
                    return false;
                }
                // After EAGAIN the library wants the same call again: off has not moved.
                r = gnutls_record_send(as_session(session_), p + off, parts[i].iov_len - off);
            }
            if (r > 0) {
                // The library may take less than it was offered, as one call sends at most one
                // record, so a long part needs several passes.
                off += static_cast<size_t>(r);
                continue;
            }
            // The library's error codes are not errno values, so the other failures are told to
            // the caller as EPIPE.
            if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED) {
                errno = EPIPE;
                return false;
            }
            // The stall limit starts afresh at each wait while the deadline does not move: with
            // stall_ms 1000 and 300 ms to the deadline, the wait is 300 ms. After a timeout part
            // of the message may already be out, so the stream cannot carry another message.
            const int budget = std::min(ms_until(deadline), stall_ms);
            const int ready = budget <= 0 ? 0 : poll_one(fd_.load(), POLLOUT, budget);
            if (ready < 0) return false;
            if (ready == 0) {
                errno = ETIMEDOUT;
                return false;
            }
        }
    }
    return true;
}
