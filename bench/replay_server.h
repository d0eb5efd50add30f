// A one-connection RFB server on 127.0.0.1 that replays a recording: the 3.8 handshake with
// security None and the recorded ServerInit, then every update back to back, then a close. What
// the client sends after the handshake (its requests) is read and dropped so that the client's
// writes never block. Every wait is bounded, so the thread ends by itself.
#ifndef VNCDRIVE_BENCH_REPLAY_SERVER_H
#define VNCDRIVE_BENCH_REPLAY_SERVER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "recording.h"

class replay_server {
   public:
    // with_handshake false: the updates alone, for a bare reader that speaks no RFB.
    replay_server(const recording &rec, bool with_handshake);
    ~replay_server();
    bool start(std::string *error);  // binds and listens; the port is then known
    int port() const { return port_; }
    // A client's TCP connection to this server, for a bare reader; or -1 with connect's reason in
    // *error, once the server has given up waiting (its own error, that no client came, is
    // dropped).
    int dial(std::string *error);
    // Waits for the thread to end. True when every byte was sent and the peer closed.
    bool join(std::string *error);
    // CPU time of the server thread itself, valid after join.
    uint64_t cpu_ns() const { return cpu_ns_; }

   private:
    void run();
    bool serve(int fd);
    const recording &rec_;
    bool with_handshake_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    bool ok_ = false;
    std::string error_;
    uint64_t cpu_ns_ = 0;
};

uint64_t thread_cpu_ns();
uint64_t process_cpu_ns();
uint64_t wall_ns();

#endif
