// Drawing apart from reading: the worker reads and inflates the next rectangles while a thread of
// the connection's own draws the ones before. ZRLE spends most of its time in inflate and the
// rest in its tiles; on two processors the two overlap, so a connection takes about as long as
// its inflate alone.
//
// What the worker read waits in one ring of memory, in order, followed by a mark at the end of
// each FramebufferUpdate: the drawing thread publishes an update as done only once everything
// before the mark is drawn, so a caller never learns of an update it cannot see yet. Everything
// else the worker does to the screen (other encodings, pseudo-rectangles, other messages) waits
// until the drawing is settled, so the order of every change stays the order on the wire.
#ifndef VNCDRIVE_CLIENT_DRAW_THREAD_H
#define VNCDRIVE_CLIENT_DRAW_THREAD_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "decoders/decoder.h"
#include "memory/page_block.h"

#define VNC_INTERNAL __attribute__((visibility("hidden")))

struct vnc_client;

// Whether connections draw apart: -1 (the default) while the connections drawing apart are fewer
// than half the processors the process may run on, unless the environment says
// VNCDRIVE_DRAW_THREAD=0; 0 never, 1 always. Tests and the benchmark set it; a connection reads it
// as it starts.
extern std::atomic<int> draw_apart_choice VNC_INTERNAL;

// Where a piece of size bytes goes in a ring of ring_size bytes whose pieces in use begin at
// oldest and end at write (past the ring's end and on from its start when write < oldest): its
// offset, or SIZE_MAX when it must wait for pieces to be drawn.
VNC_INTERNAL size_t ring_place(size_t ring_size, size_t oldest, size_t write, size_t size);

class draw_thread final : public held_room {
   public:
    draw_thread() = default;
    draw_thread(const draw_thread &) = delete;
    draw_thread &operator=(const draw_thread &) = delete;
    ~draw_thread() override { stop(); }

    // A connection's worker begins: whether its rectangles are drawn apart is chosen now. The
    // thread itself starts with the first rectangle.
    VNC_INTERNAL void begin(vnc_client *c);
    bool in_use() const { return in_use_.load(std::memory_order_relaxed); }

    // The worker's side. reserve (held_room) gives room in the ring, waiting for the drawing to
    // free some when full; submit hands over what a take put there. False once a drawing failed
    // (the connection must end), and submit false also when the thread cannot start.
    VNC_INTERNAL uint8_t *reserve(size_t size) override;
    VNC_INTERNAL bool submit(const rect_decoder *decoder, const rect_area &r, const held_rect &h);
    // The end of a FramebufferUpdate whose start ended at end_of_start: published at once when
    // nothing waits to be drawn, else once what came before is drawn.
    VNC_INTERNAL bool update_end(uint64_t end_of_start);
    // The worker is about to wait for the server: whatever waits is drawn now.
    VNC_INTERNAL void flush();
    // The worker has waited a while for the server: with nothing left to draw, the ring goes (and
    // a drawing thread that ended for idleness is joined), so an idle connection holds no more
    // than its framebuffer.
    VNC_INTERNAL void trim();
    // Whether something handed over is not drawn yet, and whether a drawing failed.
    VNC_INTERNAL bool busy();
    bool failed() const { return failed_.load(); }
    // Waits until everything handed over is drawn (and its updates published). False when a
    // drawing failed.
    VNC_INTERNAL bool settle();
    // The connection is over: what was handed over is drawn (unless a drawing failed), then the
    // thread ends and the ring goes.
    VNC_INTERNAL void stop();
    // How many times the worker has waited for room in the ring; callable from any thread.
    uint64_t room_waits() const {
        std::lock_guard<std::mutex> guard(lock_);
        return room_waits_;
    }
    // Whether a thread or a ring is held; callable from any thread.
    bool holds_resources() const {
        std::lock_guard<std::mutex> guard(lock_);
        return started_ || static_cast<bool>(ring_);
    }

   private:
    struct job {
        const rect_decoder *decoder;  // null: the end of an update
        rect_area r;
        size_t start;  // the job's part of the ring, [start, end)
        size_t end;
        held_rect held;
        uint64_t end_of_start;
    };

    static void *thread_main(void *arg);
    void run();
    void draw(const job &j);
    bool push(const job &j);
    // The oldest ring offset still in use, or SIZE_MAX when nothing is; the lock is held.
    size_t oldest_start() const;
    // Whether what the worker waits for is there now (or a drawing failed); the lock is held.
    bool worker_may_go() const;
    // Wakes the drawing thread if it waits; the lock is held.
    void wake_drawer();
    void join_thread();
    void free_ring();

    vnc_client *c_ = nullptr;
    std::atomic<bool> in_use_{false};  // atomic: tests look at it from their own thread
    mutable std::mutex lock_;
    std::condition_variable work_;  // the thread waits for a job
    std::condition_variable done_;  // the worker waits for room or for settling
    std::deque<job> jobs_;          // the front one may be being drawn; popped once drawn
    bool drawer_idle_ = false;
    size_t unwoken_bytes_ = 0;  // handed over since the drawing thread was last woken
    // What the worker waits for: 0 nothing, SIZE_MAX everything drawn, else room for a piece of
    // that size. The drawing thread wakes it only once that is there: woken after every piece, it
    // would wake up and sleep again once a piece while the pieces before a large one are drawn.
    size_t worker_waits_for_ = 0;
    uint64_t room_waits_ = 0;
    // The worker's alone: it handed something over since it last found everything drawn. While
    // it is false (always, for a connection that streams no ZRLE) the worker's questions need
    // no lock.
    bool handed_over_ = false;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};
    bool started_ = false;
    bool counted_ = false;  // this connection is one of those drawing apart by default
    bool exited_ = false;   // the thread ended after its idle time (it is joined at the next start)
    pthread_t thread_{};
    page_block ring_;
    size_t write_ = 0;           // where the next piece goes
    size_t reserved_start_ = 0;  // the piece reserve gave, until submit
};

#endif
