// A scripted RFB server for byte-level client tests.
//
// The peer listens on 127.0.0.1 (a free port), accepts one client and plays a script of steps on
// its own thread. While any step runs, it keeps reading what the client sends (so the client never
// blocks on a full socket) and splits the bytes after the handshake into RFB client messages.
//
//   vt::ScriptedPeer peer;
//   vt::script_handshake(peer, {.width = 64, .height = 48});     // any version/security
//   peer.send(vt::rfb::raw_update(0, 0, 2, 2, 0x00112233))
//       .wait_count(vt::rfb::UPDATE_REQUEST, 2);
//   peer.start();
//   auto client = vt::make_client();
//   ASSERT_EQ(vt::connect_client(client.get(), peer), 0);
//   ASSERT_TRUE(peer.wait_script_done());
//   EXPECT_EQ(peer.failure(), "");
//
// Steps run in order; each wait is bounded by its own timeout. A step that cannot complete (time
// out, client closed, send error) records failure() and ends the script; the connection is then
// closed. Steps may also be added after start(): when the script runs out, the peer keeps reading
// and runs new steps as they come. The thread ends by itself when the client closes, after idle_ms
// without new steps, or at stop() / destruction.
//
// The inspection calls may be used from any thread at any time; they return copies. Predicates
// given to wait()/wait_for() run under the peer's lock and must not call back into the peer.
#ifndef VNCDRIVE_TEST_SCRIPTED_PEER_H
#define VNCDRIVE_TEST_SCRIPTED_PEER_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rfb_bytes.h"
#include "tls_peer.h"
#include "vnc_client.h"

namespace vt {

// One client-to-server message: its type and all its bytes (type byte included).
struct ClientMessage {
    uint8_t type;
    Bytes bytes;
};

// What a predicate sees: everything received so far.
struct PeerView {
    const Bytes &received;                       // every byte the client sent
    const std::vector<ClientMessage> &messages;  // complete messages after begin_messages()
    bool client_closed;                          // the client closed its side
    size_t count(uint8_t type) const;
};

class ScriptedPeer {
   public:
    using Pred = std::function<bool(const PeerView &)>;

    ScriptedPeer();
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    int port() const { return port_; }
    // False when no listening socket could be made (port() is then -1).
    bool listening() const { return listen_fd_ >= 0; }
    // Before start: the accepted socket's receive buffer is this small and fixed, so that a
    // client's sends block as soon as the script stops reading (a buffer left to grow may hold
    // tens of megabytes).
    void set_receive_buffer(int bytes);

    // --- Script steps (each returns *this) ---
    // Sends the bytes (while still reading). may_fail: a send error ends the step quietly.
    ScriptedPeer &send(Bytes bytes, bool may_fail = false);
    // Waits until n more client bytes have arrived and records them under label (see piece()).
    ScriptedPeer &expect(size_t n, const std::string &label = "", int timeout_ms = 5000);
    // Waits until the client has sent at least total bytes in all.
    ScriptedPeer &wait_bytes(size_t total, int timeout_ms = 5000);
    // Waits until at least n client messages of the given type have been parsed.
    ScriptedPeer &wait_count(uint8_t type, size_t n, int timeout_ms = 5000);
    // Waits for any condition on what was received (or on state the predicate captures).
    ScriptedPeer &wait(Pred pred, const std::string &what, int timeout_ms = 5000);
    // A brief pause (at most 2000 ms) during which the peer keeps reading.
    ScriptedPeer &sleep_ms(int ms);
    // Keeps the connection open and sends nothing until the client closes or max_ms pass.
    ScriptedPeer &stall(int max_ms);
    // Client messages start at the current read position (after the handshake's reads).
    ScriptedPeer &begin_messages();
    // Runs fn on the peer's thread at this point of the script.
    ScriptedPeer &call(std::function<void()> fn);
    // shutdown(SHUT_WR): the client sees end of stream; the peer keeps reading.
    ScriptedPeer &shutdown_write();
    // The server's TLS handshake on the connection; every later step reads and sends through it.
    // may_fail: a failed handshake ends the script without a failure (the client refused it);
    // tls_error() then says why.
    ScriptedPeer &start_tls(TlsServerConfig config, bool may_fail = false);
    // Closes the connection.
    ScriptedPeer &close();
    // Closes with a reset (SO_LINGER 0): the client's reads and writes fail with ECONNRESET.
    ScriptedPeer &reset();

    // Starts the thread: accept (within accept_timeout_ms), then the script.
    void start(int accept_timeout_ms = 10000);
    // Ends the thread at once (also done by the destructor).
    void stop();
    // Lingering bound once the script has run out (default 20000 ms).
    void set_idle_ms(int ms) { idle_ms_ = ms; }

    // --- Inspection ---
    Bytes received() const;
    // Bytes recorded by the expect() step with this label (empty when none).
    Bytes piece(const std::string &label) const;
    std::vector<ClientMessage> messages() const;
    std::vector<ClientMessage> messages_of(uint8_t type) const;
    size_t count(uint8_t type) const;
    // Bytes after the last complete message (a message still arriving, or after a parse error).
    size_t pending_bytes() const;
    // A type byte the client never sends was met: message boundaries are lost from there.
    bool parse_error() const;
    bool accepted() const;
    bool client_closed() const;
    // The client's side ended with a reset rather than an orderly close (a socket closed with
    // unread bytes in it sends a reset).
    bool client_reset() const;
    bool script_done() const;
    // The reason the script stopped early, or "".
    std::string failure() const;
    // Why the TLS handshake failed, or "".
    std::string tls_error() const;

    // Test-thread waits with a deadline; each returns whether the condition holds.
    bool wait_for(Pred pred, int timeout_ms = 5000) const;
    bool wait_for_count(uint8_t type, size_t n, int timeout_ms = 5000) const;
    bool wait_client_closed(int timeout_ms = 5000) const;
    bool wait_script_done(int timeout_ms = 10000) const;

   private:
    struct Step;
    enum class Pump { met, timeout, eof, stopped, send_error };

    void run(int accept_timeout_ms);
    bool accept_client(int accept_timeout_ms);
    void run_step(Step &step);
    Pump pump(int timeout_ms, const std::function<bool()> &done, const Bytes *out);
    bool read_available();
    void parse_locked();
    void fail(const std::string &why);
    void close_conn();
    bool wait_locked(const std::function<bool()> &cond, int timeout_ms) const;
    ScriptedPeer &add(Step step);

    ssize_t raw_recv(void *buf, size_t n);
    ssize_t raw_send(const void *buf, size_t n);

    std::unique_ptr<PeerTls> tls_;  // peer thread only
    std::string tls_error_;         // guarded by mu_
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int port_ = -1;
    int idle_ms_ = 20000;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<std::unique_ptr<Step>> steps_;
    Bytes received_;
    size_t cursor_ = 0;  // end of what expect() steps consumed
    size_t message_start_ = SIZE_MAX;
    size_t parse_pos_ = 0;
    bool parse_error_ = false;
    std::vector<ClientMessage> messages_;
    std::map<std::string, Bytes> pieces_;
    bool accepted_ = false;
    bool client_closed_ = false;
    bool client_reset_ = false;
    bool done_ = false;
    bool busy_ = false;  // a step is running
    std::string failure_;
    size_t sent_ = 0;  // progress of the send step in progress (peer thread only)
};

// The server side of a handshake, for script_handshake().
struct Handshake {
    int version = 8;         // 3, 7 or 8: the protocol the peer speaks after the greeting
    Bytes greeting;          // sent instead of "RFB 003.00<version>\n" when not empty
    uint8_t security = 1;    // 1 None, 2 VNC Authentication
    uint32_t type_word = 0;  // 3.3: the 4-byte type sent, when nonzero (else security)
    Bytes offered;           // 3.7/3.8 type list; empty means {security}
    std::array<uint8_t, 16> challenge = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                         0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    uint32_t security_result = 0;  // sent after authentication (and after None in 3.8)
    uint16_t width = 64;
    uint16_t height = 48;
    std::string name = "scripted";
};

// Appends the handshake: greeting, expect "version" (12), security (expect "choice" in 3.7/3.8),
// VNC Authentication (send challenge, expect "response" 16), SecurityResult, expect
// "client_init" (1), ServerInit, begin_messages(). With a nonzero security_result the script
// stops after sending it (the client then closes).
void script_handshake(ScriptedPeer &peer, const Handshake &hs);

// Owning client handle.
struct ClientDeleter {
    void operator()(vnc_client *c) const { vnc_destroy(c); }
};
using ClientPtr = std::unique_ptr<vnc_client, ClientDeleter>;
ClientPtr make_client();

// vnc_connect to the peer on 127.0.0.1.
int connect_client(vnc_client *client, const ScriptedPeer &peer, const char *password = nullptr);

}  // namespace vt

#endif
