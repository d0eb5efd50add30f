// Loopback RFB servers for the scale benchmark: a few threads, each listening on its own
// 127.0.0.1 port and serving any number of connections from one epoll loop. Every connection gets
// the 3.8 handshake (security None, the recording's ServerInit), then waits for the start; from
// then on it is sent the recording's updates, spread evenly over a given span (or back to back),
// each one once it is due and the client has an update request outstanding, as a real server
// answers requests. After the last update comes a ServerCutText with SCALE_DONE_TEXT: once a
// client's clipboard holds it, the client has applied every update before it. Besides counting
// the requests, what the client sends is read and dropped. The
// servers keep no per-connection copy of the updates, so their memory stays small next to the
// clients'.
#ifndef VNCDRIVE_BENCH_SCALE_SERVER_H
#define VNCDRIVE_BENCH_SCALE_SERVER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording.h"

constexpr char SCALE_DONE_TEXT[] = "scale done";

class scale_servers {
   public:
    // spread_ns 0: every update is due at the start.
    scale_servers(const recording &rec, uint64_t spread_ns);
    ~scale_servers();
    bool start(int threads, std::string *error);
    // The port of server thread i.
    int port(int i) const { return ports_[static_cast<size_t>(i)]; }
    int threads() const { return static_cast<int>(ports_.size()); }
    // Connections whose handshake has been sent / that have been sent every update.
    int ready() const { return ready_.load(); }
    int done() const { return done_.load(); }
    int open_connections() const { return open_.load(); }
    // Begins the updates of every connection that is ready, total connections in all; connection
    // j (in the order they became ready) starts j / total of an update period late, so that the
    // connections do not all wake at once.
    void go(int total);
    // A failure seen by any server thread (empty when none).
    std::string error() const;
    // CPU time of the server threads together, and their thread ids.
    uint64_t cpu_ns() const;
    std::vector<int> tids() const;
    void stop();

   private:
    struct conn;
    void run(int index, int listen_fd);
    void fail(const std::string &text);

    const recording &rec_;
    uint64_t spread_ns_;
    std::vector<size_t> update_start_;  // wire offset of each update, then the wire's size
    std::vector<uint8_t> server_init_;
    std::vector<uint8_t> done_marker_;
    std::vector<int> listen_fds_;
    std::vector<int> ports_;
    std::vector<std::thread> threads_;
    std::vector<std::atomic<int>> tids_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> ready_{0}, done_{0}, open_{0};
    std::atomic<int> go_total_{0};
    std::atomic<uint64_t> go_at_ns_{0};
    std::atomic<int> next_slot_{0};
    mutable std::mutex error_lock_;
    std::string error_;
};

#endif
