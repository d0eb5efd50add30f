#include "net/read_ahead.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/wait.h"

namespace {

// The thread's longest wait on the inner source, which is how long a stop can take when nothing
// arrives: as long as the thread waits before it ends for want of bytes, so that a thread between
// updates that come every few milliseconds is woken by them alone.
constexpr int STOP_CHECK_MS = 50;
// The thread ends after this long without a byte, and the next rectangle starts it again: a
// stream that pauses costs a thread's start after each pause, not wake-ups for as long as it
// lasts.
constexpr std::chrono::milliseconds IDLE_EXIT{STOP_CHECK_MS};

}  // namespace

void read_ahead_source::set_inner(byte_source *inner) {
    release();
    std::lock_guard<std::mutex> guard(lock_);
    inner_ = inner;
    ended_ = false;
    end_errno_ = 0;
}

bool read_ahead_source::start() {
    std::lock_guard<std::mutex> guard(lock_);
    join_if_ended();
    if (alive_) return true;
    // A source that has ended has nothing more to receive.
    if (inner_ == nullptr || ended_) return false;
    if (!ring_ && !ring_.make(ring_size_)) return false;
    stopping_ = false;
    alive_ = true;
    if (pthread_create(&thread_, nullptr, thread_main, this) != 0) {
        alive_ = false;
        return false;
    }
    joinable_ = true;
    return true;
}

void read_ahead_source::stop() {
    std::unique_lock<std::mutex> lock(lock_);
    if (!joinable_) return;
    stopping_ = true;
    room_.notify_one();
    while (alive_) data_.wait(lock);
    stopping_ = false;
    trim_locked();
}

void read_ahead_source::release() {
    stop();
    std::lock_guard<std::mutex> guard(lock_);
    head_ = tail_ = 0;
    ring_.reset();
}

void read_ahead_source::trim() {
    std::lock_guard<std::mutex> guard(lock_);
    trim_locked();
}

void read_ahead_source::trim_locked() {
    join_if_ended();
    if (!alive_ && held() == 0) ring_.reset();
}

bool read_ahead_source::running() {
    std::lock_guard<std::mutex> guard(lock_);
    return alive_;
}

bool read_ahead_source::holds_resources() {
    std::lock_guard<std::mutex> guard(lock_);
    return joinable_ || static_cast<bool>(ring_);
}

void read_ahead_source::join_if_ended() {
    if (alive_) return;
    if (joinable_) {
        // The thread has left run() and only returns from here on: no lock of its is taken.
        pthread_join(thread_, nullptr);
        joinable_ = false;
    }
}

void *read_ahead_source::thread_main(void *arg) {
    pthread_setname_np(pthread_self(), "vnc-recv");
    static_cast<read_ahead_source *>(arg)->run();
    return nullptr;
}

void read_ahead_source::run() {
    auto last_byte = std::chrono::steady_clock::now();
    for (;;) {
        iovec iov[2];
        int count = 1;
        {
            std::unique_lock<std::mutex> lock(lock_);
            while (!stopping_ && held() == ring_size_) {
                thread_waits_ = true;
                room_.wait(lock);
                thread_waits_ = false;
                last_byte = std::chrono::steady_clock::now();  // waiting for room is not idle
            }
            if (stopping_) break;
            // The free part of the ring, from head_ on (in two pieces when it wraps).
            const size_t at = static_cast<size_t>(head_ % ring_size_);
            const size_t free = ring_size_ - held();
            const size_t first = std::min(free, ring_size_ - at);
            iov[0] = {ring_.data() + at, first};
            if (free > first) iov[count++] = {ring_.data(), free - first};
        }
        short events = 0;
        const int ready = inner_->wait_readable(STOP_CHECK_MS, &events);
        const int wait_error = errno;
        if (ready == 0) {
            if (std::chrono::steady_clock::now() - last_byte >= IDLE_EXIT) break;
            continue;
        }
        ssize_t r;
        int error;
        {
            std::lock_guard<std::mutex> move(move_lock_);
            r = inner_->receive(iov, count, true);
            error = errno;
            if (r > 0) {
                std::lock_guard<std::mutex> guard(lock_);
                head_ += static_cast<uint64_t>(r);
                if (reader_waits_) data_.notify_one();
            }
        }
        if (r > 0) {
            last_byte = std::chrono::steady_clock::now();
            continue;
        }
        // Nothing after all; unless the wait itself failed, which the receive would not show.
        if ((error == EAGAIN || error == EWOULDBLOCK) && ready > 0) continue;
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
        end_errno_ = ready < 0 ? wait_error : error;
        break;
    }
    std::lock_guard<std::mutex> guard(lock_);
    alive_ = false;
    // Both a reader's wait and a stop wait on data_.
    data_.notify_all();
}

size_t read_ahead_source::take(iovec *iov, int count) {
    size_t taken = 0;
    for (int i = 0; i < count && held() > 0; ++i) {
        auto *dst = static_cast<uint8_t *>(iov[i].iov_base);
        size_t want = std::min(iov[i].iov_len, held());
        while (want > 0) {
            const size_t at = static_cast<size_t>(tail_ % ring_size_);
            const size_t n = std::min(want, ring_size_ - at);
            std::memcpy(dst, ring_.data() + at, n);
            dst += n;
            want -= n;
            tail_ += n;
            taken += n;
        }
    }
    // The thread waits only on a full ring; it is woken once half is free, not for every read.
    if (thread_waits_ && ring_size_ - held() >= ring_size_ / 2) room_.notify_one();
    return taken;
}

ssize_t read_ahead_source::receive(iovec *iov, int count, bool dont_wait) {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        if (held() > 0) return static_cast<ssize_t>(take(iov, count));
        if (ended_) {
            errno = end_errno_;
            return -1;
        }
        if (!alive_) {
            join_if_ended();
            lock.unlock();
            return inner_ != nullptr ? inner_->receive(iov, count, dont_wait) : -1;
        }
        if (dont_wait) {
            errno = EAGAIN;
            return -1;
        }
        reader_waits_ = true;
        data_.wait(lock);
        reader_waits_ = false;
    }
}

int read_ahead_source::wait_readable(int timeout_ms, short *revents) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        if (held() > 0 || ended_) {
            if (revents != nullptr) *revents = held() > 0 ? POLLIN : POLLIN | POLLHUP;
            return 1;
        }
        if (!alive_) {
            join_if_ended();
            lock.unlock();
            if (inner_ == nullptr) return -1;
            return inner_->wait_readable(timeout_ms < 0 ? -1 : ms_until(deadline), revents);
        }
        reader_waits_ = true;
        bool timed_out = false;
        if (timeout_ms < 0)
            data_.wait(lock);
        else
            timed_out = data_.wait_until(lock, deadline) == std::cv_status::timeout;
        reader_waits_ = false;
        if (timed_out && held() == 0 && !ended_ && alive_) {
            if (revents != nullptr) *revents = 0;
            return 0;
        }
    }
}

uint64_t read_ahead_source::waiting() {
    std::lock_guard<std::mutex> move(move_lock_);
    uint64_t n;
    byte_source *inner;
    {
        std::lock_guard<std::mutex> guard(lock_);
        n = held();
        inner = inner_;
    }
    return n + (inner != nullptr ? inner->waiting() : 0);
}

bool read_ahead_source::peer_gone() {
    std::lock_guard<std::mutex> move(move_lock_);
    byte_source *inner;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (held() > 0) return false;
        inner = inner_;
    }
    return inner != nullptr && inner->peer_gone();
}
