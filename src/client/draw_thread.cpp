#include "client/draw_thread.h"

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "client/framing.h"

std::atomic<int> draw_apart_choice{-1};

namespace {

// Whenever it is empty, the ring is made at least this large and twice the piece asked for, so
// that one piece is inflated while the one before it is drawn (a piece that fits among others
// waiting to be drawn is placed without growing it). Twice the largest piece alone is not enough,
// as pieces of other sizes leave gaps between them: with a 512 KiB minimum (656 KiB for its largest
// rectangle) the worker waited for room 72 to 184 times in one replay of the benchmark's ZRLE
// recording; with 1 MiB, not once.
constexpr size_t MIN_RING = 1024 * 1024;
// A ring grown past this for one large rectangle is made small again once it is empty.
constexpr size_t MAX_KEPT_RING = 16u << 20;
constexpr size_t ALIGN = 64;
// The drawing thread, once idle, is woken when this much waits to be drawn (or the worker waits
// for it): each wake-up is a system call for the worker and a scheduling latency for the thread,
// costlier than drawing the smallest rectangles. In replays of the benchmark's ZRLE recording
// (on a virtual machine, where a wake-up cost the worker 5 to 7 us) 96 KiB meant some 285
// wake-ups and 1.7 ms of the worker's time a replay, 192 KiB some 150 and 0.9 ms. Waits for room
// in the 1 MiB ring came in a share of the replays at 96, 192 and 256 KiB alike, when the machine
// slowed the drawing thread.
constexpr size_t WAKE_BYTES = 192 * 1024;
// The drawing thread ends after this long without a rectangle.
constexpr std::chrono::seconds IDLE_EXIT{1};

size_t aligned(size_t n) {
    return (n + ALIGN - 1) & ~(ALIGN - 1);
}

// The processors this process may run on.
int processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Connections of the process that draw apart now: each may keep two processors busy, so once
// they are half as many as the processors, a further connection's second thread would only
// compete with the others' (and cost its CPU and ring for nothing).
std::atomic<int> drawing_apart{0};

// VNCDRIVE_DRAW_THREAD=0 keeps every connection on one thread (many connections on few
// processors gain nothing from a second one each).
bool allowed_by_environment() {
    const char *v = std::getenv("VNCDRIVE_DRAW_THREAD");
    return v == nullptr || std::strcmp(v, "0") != 0;
}

}  // namespace

void draw_thread::begin(vnc_client *c) {
    stop();
    c_ = c;
    const int choice = draw_apart_choice.load(std::memory_order_relaxed);
    bool apart = choice == 1;
    if (choice == -1 && allowed_by_environment()) {
        const int budget = processors() / 2;
        apart = drawing_apart.fetch_add(1) < budget;
        if (apart) {
            counted_ = true;
        } else {
            drawing_apart.fetch_sub(1);
        }
    }
    in_use_ = apart;
    failed_ = false;
    stopping_ = false;
}

size_t ring_place(size_t ring_size, size_t oldest, size_t write, size_t size) {
    if (size > ring_size) return SIZE_MAX;
    if (write >= oldest) {
        // In use: [oldest, write). Room after it, else at the start, ending short of oldest:
        // write < oldest must keep meaning that the pieces wrapped, so write == oldest can only
        // mean that none are in the way.
        if (ring_size - write >= size) return write;
        return size < oldest ? 0 : SIZE_MAX;
    }
    // In use: [oldest, end) and [0, write); the same holds for what goes between.
    return oldest - write > size ? write : SIZE_MAX;
}

size_t draw_thread::oldest_start() const {
    for (const job &j : jobs_)
        if (j.decoder != nullptr) return j.start;
    return SIZE_MAX;
}

uint8_t *draw_thread::reserve(size_t size) {
    size = aligned(size);
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        if (failed_ || stopping_) return nullptr;
        const size_t oldest = oldest_start();
        if (oldest == SIZE_MAX) {
            // Nothing in the ring: start it over, the right size.
            write_ = 0;
            const size_t wanted = size * 2 > MIN_RING ? size * 2 : MIN_RING;
            const size_t kept = ring_.size();
            if (wanted > kept || (kept > MAX_KEPT_RING && wanted < kept)) {
                if (!ring_.make(wanted)) return nullptr;
            }
            reserved_start_ = 0;
            return ring_.data();
        }
        const size_t at = ring_place(ring_.size(), oldest, write_, size);
        if (at != SIZE_MAX) {
            reserved_start_ = at;
            return ring_.data() + at;
        }
        // Wait for the drawing to free enough (all of it, for a piece larger than the ring).
        wake_drawer();
        ++room_waits_;
        worker_waits_for_ = size;
        done_.wait(lock);
        worker_waits_for_ = 0;
    }
}

bool draw_thread::push(const job &j) {
    std::lock_guard<std::mutex> guard(lock_);
    if (failed_) return false;
    // A thread that ended after its idle time is gone or about to be, and needs no lock to go.
    if (started_ && exited_) join_thread();
    if (!started_) {
        stopping_ = false;
        exited_ = false;
        if (pthread_create(&thread_, nullptr, thread_main, this) != 0) return false;
        started_ = true;
    }
    jobs_.push_back(j);
    handed_over_ = true;
    if (j.decoder != nullptr) {
        write_ = j.end;
        unwoken_bytes_ += j.end - j.start;
    }
    if (unwoken_bytes_ >= WAKE_BYTES) wake_drawer();
    return true;
}

bool draw_thread::submit(const rect_decoder *decoder, const rect_area &r, const held_rect &h) {
    const size_t start = reserved_start_;
    return push(job{decoder, r, start, start + aligned(h.size), h, 0});
}

bool draw_thread::update_end(uint64_t end_of_start) {
    // A failure with drawing left is seen by push. Only the worker hands over, so nothing drawn
    // now can be waiting after busy's lock; published outside it, as publishing may send.
    if (busy()) return push(job{nullptr, {}, 0, 0, {}, end_of_start});
    if (failed_) return false;
    publish_update_end(c_, end_of_start);
    return true;
}

void draw_thread::trim() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!jobs_.empty()) return;
    if (started_ && exited_) join_thread();
    // Nothing is reserved either: only the worker reserves, and it is waiting for the server.
    free_ring();
}

void draw_thread::flush() {
    if (!handed_over_) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (!jobs_.empty()) wake_drawer();
}

bool draw_thread::busy() {
    if (!handed_over_) return false;
    std::lock_guard<std::mutex> guard(lock_);
    handed_over_ = !jobs_.empty();
    return handed_over_;
}

bool draw_thread::settle() {
    if (!handed_over_) return !failed_;
    std::unique_lock<std::mutex> lock(lock_);
    while (!jobs_.empty()) {
        wake_drawer();
        worker_waits_for_ = SIZE_MAX;
        done_.wait(lock);
        worker_waits_for_ = 0;
    }
    handed_over_ = false;
    return !failed_;
}

void draw_thread::stop() {
    if (started_) settle();
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        work_.notify_one();
    }
    // Joined outside the lock, which the thread takes to end; the rest under it, as
    // holds_resources may be asked from another thread meanwhile.
    if (started_) pthread_join(thread_, nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    started_ = false;
    jobs_.clear();
    handed_over_ = false;
    if (counted_) {
        drawing_apart.fetch_sub(1);
        counted_ = false;
    }
    free_ring();
}

void draw_thread::join_thread() {
    pthread_join(thread_, nullptr);
    started_ = false;
}

void draw_thread::free_ring() {
    ring_.reset();
    write_ = 0;
}

void draw_thread::wake_drawer() {
    unwoken_bytes_ = 0;
    if (drawer_idle_) work_.notify_one();
}

void *draw_thread::thread_main(void *arg) {
    pthread_setname_np(pthread_self(), "vnc-draw");
    static_cast<draw_thread *>(arg)->run();
    return nullptr;
}

void draw_thread::draw(const job &j) {
    vnc_client *c = c_;
    if (j.decoder == nullptr) {
        publish_update_end(c, j.end_of_start);
        return;
    }
    screen_let_callers_in(c->screen);
    std::lock_guard<std::mutex> guard(c->screen.lock);
    if (j.decoder->draw_held(j.held, c->screen.target(), j.r) != 0) {
        failed_ = true;
        return;
    }
    screen_mark_dirty(c->screen, j.r.x, j.r.y, j.r.w, j.r.h);
    c->screen.rects_applied.fetch_add(1, std::memory_order_relaxed);
}

void draw_thread::run() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        while (jobs_.empty() && !stopping_) {
            drawer_idle_ = true;
            const bool woken = work_.wait_for(lock, IDLE_EXIT) == std::cv_status::no_timeout;
            drawer_idle_ = false;
            if (!woken && jobs_.empty() && !stopping_) {
                // An idle connection keeps one thread; the next rectangle starts this one again.
                exited_ = true;
                return;
            }
        }
        if (stopping_) return;
        const job j = jobs_.front();
        const bool skip = failed_;
        lock.unlock();
        // After a failure the rest is dropped: the connection ends with what was drawn before.
        if (!skip) draw(j);
        lock.lock();
        jobs_.pop_front();
        if (worker_may_go()) done_.notify_one();
    }
}

bool draw_thread::worker_may_go() const {
    if (worker_waits_for_ == 0) return false;
    if (jobs_.empty() || failed_) return true;
    if (worker_waits_for_ == SIZE_MAX) return false;
    const size_t oldest = oldest_start();
    return oldest == SIZE_MAX ||
           ring_place(ring_.size(), oldest, write_, worker_waits_for_) != SIZE_MAX;
}
