// A TLS session over a connected socket: the client's side of the handshake, and the stream's
// source and the message writer's sink once it is up.
//
// Every call into the TLS library is made without waiting (the socket is read and written with
// MSG_DONTWAIT) and under the session's own lock; waits for the socket happen outside it. The
// worker reads while other threads send, so the lock is what keeps one thread at a time inside the
// session (a record that arrives may make the library answer it, a TLS 1.3 key update for one),
// and no wait can hold another thread up.
#ifndef VNCDRIVE_NET_TLS_SESSION_H
#define VNCDRIVE_NET_TLS_SESSION_H

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "net/in_stream.h"

#define VNC_NET_API __attribute__((visibility("hidden")))

struct tls_options {
    // Anonymous Diffie-Hellman (no certificate, no identity), else a certificate verified
    // against ca_file (empty: the system's trust store) and checked for server_name.
    bool anonymous = false;
    std::string ca_file;
    std::string server_name;
};

class tls_session final : public byte_source {
   public:
    tls_session() = default;
    ~tls_session() override;
    tls_session(const tls_session &) = delete;
    tls_session &operator=(const tls_session &) = delete;

    // Runs the handshake on fd until it completes, fails, deadline passes or stop() says so
    // (asked every few milliseconds). True when the session is up; else false with the reason in
    // *error ("TLS certificate verification failed: unknown issuer", ...).
    bool open(int fd, const tls_options &options, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()> &stop, std::string *error);
    bool active() const { return active_.load(std::memory_order_acquire); }
    // The protocol, key exchange and cipher agreed, such as "(TLS1.3)-(ECDHE-SECP256R1)-...".
    std::string description();
    // Sends the parts as one message, unless no progress for stall_ms or the whole taking past
    // deadline: then false with errno ETIMEDOUT (other failures: false with errno set).
    bool send_whole(const iovec *parts, int count, int stall_ms,
                    std::chrono::steady_clock::time_point deadline);
    // Without waiting: tells the server that nothing more comes (close_notify); the socket's own
    // shutdown follows. A send cut short leaves the session unusable for sending, which is then
    // fine: the connection ends.
    void say_goodbye();
    // Drops the session; the socket (the caller's) is left alone. Later reads and sends fail.
    void close();
    // The bound on a blocking receive that finds no complete record (the stream waits for
    // readability before it receives, so this only matters for a record that arrives in part).
    void set_stall_ms(int ms) { stall_ms_ = ms; }

    // byte_source
    ssize_t receive(iovec *iov, int count, bool dont_wait) override;
    int wait_readable(int timeout_ms, short *revents) override;
    // Decrypted bytes ready to be received. The socket's bytes not decrypted yet are left out:
    // how many of them are payload is not known before they are decrypted.
    uint64_t waiting() override;
    bool peer_gone() override;

   private:
    enum class got { bytes, again, closed, failed };
    // One receive into p (under lock_): what came.
    got receive_locked(uint8_t *p, size_t n, size_t *count);
    // Decrypts what has arrived into the held buffer, when it is empty (under lock_).
    void fill_locked();
    size_t held() const { return held_end_ - held_pos_; }
    void note_ready_locked();

    std::mutex lock_;
    void *session_ = nullptr;  // gnutls_session_t
    void *anon_ = nullptr;     // gnutls_anon_client_credentials_t
    void *certs_ = nullptr;    // gnutls_certificate_credentials_t
    std::atomic<int> fd_{-1};
    std::atomic<bool> active_{false};
    std::atomic<bool> failed_{false};  // a fatal error or the peer's close was met
    std::atomic<bool> closed_{false};  // an orderly end (close_notify or end of stream)
    std::atomic<uint64_t> ready_{0};   // held plus decrypted in the library, for waiting()
    int stall_ms_ = VNC_DEFAULT_READ_TIMEOUT_MS;
    bool goodbye_said_ = false;
    // A record decrypted while waiting for readability, before anyone asked for its bytes.
    uint8_t held_buf_[16384];
    size_t held_pos_ = 0, held_end_ = 0;
};

#endif
