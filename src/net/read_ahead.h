// Receiving ahead of the reader: a thread of its own takes the source's bytes into a ring while
// the stream's reader works on the ones before. A connection's worker that inflates (its drawing
// on a thread of its own) then spends none of its time in receives, which on loopback also do
// much of the sender's work, and over TLS the decryption.
//
// Without its thread the source passes every call through to the inner source, after whatever the
// ring still holds; so the reader can have it between itself and the socket from the start, and
// the thread can come and go between any two reads. Bytes reach the reader in the order the inner
// source gave them, whoever received them. start, stop, trim and the reads are the reader's own
// calls (one thread); waiting and peer_gone may come from any thread.
#ifndef VNCDRIVE_NET_READ_AHEAD_H
#define VNCDRIVE_NET_READ_AHEAD_H

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "memory/page_block.h"
#include "net/in_stream.h"

class read_ahead_source final : public byte_source {
   public:
    static constexpr size_t DEFAULT_RING = 256 * 1024;

    explicit read_ahead_source(size_t ring_size = DEFAULT_RING) : ring_size_(ring_size) {}
    read_ahead_source(const read_ahead_source &) = delete;
    read_ahead_source &operator=(const read_ahead_source &) = delete;
    ~read_ahead_source() override { stop(); }

    // The source read from (and passed through to), with nothing received from it yet: stops the
    // thread and drops what the ring held.
    VNC_NET_API void set_inner(byte_source *inner);
    // Starts the thread unless it runs; false when it cannot (the calls then pass through).
    VNC_NET_API bool start();
    // Stops the thread and waits for it (up to 50 ms when the inner source is idle); what it
    // received is still read first.
    VNC_NET_API void stop();
    // True while the thread runs (it ends by itself once the inner source has been idle for a
    // moment, or has ended).
    VNC_NET_API bool running();
    // Stops the thread and drops what the ring holds, with its memory: nothing more is read.
    VNC_NET_API void release();
    // Lets the ring's memory go once the thread has ended and the ring is empty (the ring is kept
    // between a thread and the next otherwise).
    VNC_NET_API void trim();
    // True while a thread or the ring's memory is kept.
    VNC_NET_API bool holds_resources();

    VNC_NET_API ssize_t receive(iovec *iov, int count, bool dont_wait) override;
    VNC_NET_API int wait_readable(int timeout_ms, short *revents) override;
    VNC_NET_API uint64_t waiting() override;
    VNC_NET_API bool peer_gone() override;

   private:
    static void *thread_main(void *arg);
    void run();
    // Copies up to the iovecs' room from the ring (lock_ held, something held): the count.
    size_t take(iovec *iov, int count);
    size_t held() const { return static_cast<size_t>(head_ - tail_); }
    // Once the thread has ended, joins it (lock_ held).
    void join_if_ended();
    // trim's work, lock_ held.
    void trim_locked();

    byte_source *inner_ = nullptr;
    const size_t ring_size_;
    page_block ring_;
    // Bytes ever put in and taken out; the ring holds [tail_, head_) at offsets modulo its size.
    uint64_t head_ = 0;
    uint64_t tail_ = 0;
    std::mutex lock_;
    std::condition_variable data_;  // the reader waits for bytes or the thread's end
    std::condition_variable room_;  // the thread waits for room
    bool reader_waits_ = false;
    bool thread_waits_ = false;
    bool alive_ = false;     // the thread runs (under lock_)
    bool joinable_ = false;  // a thread was started and not joined
    bool stopping_ = false;
    // How the inner source ended under the thread, told to the reader once the ring is empty.
    bool ended_ = false;
    int end_errno_ = 0;
    // Held by the thread across each receive from the inner source and the bytes' publishing, and
    // by waiting(), so that no byte is counted in both places or in neither.
    std::mutex move_lock_;
    pthread_t thread_{};
};

#endif
