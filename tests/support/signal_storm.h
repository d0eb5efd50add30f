// Signals that interrupt blocking calls: a SIGUSR1 handler installed without SA_RESTART, so that
// every interrupted call fails with EINTR, and a thread that keeps sending it to one thread.
#ifndef VNCDRIVE_TEST_SIGNAL_STORM_H
#define VNCDRIVE_TEST_SIGNAL_STORM_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

// Signals delivered to the handler so far, so that a test can tell they really arrived.
inline std::atomic<int> g_interrupting_signals{0};

inline void count_interrupting_signal(int) {
    g_interrupting_signals.fetch_add(1);
}

struct InterruptingSignal {
    struct sigaction old {};
    InterruptingSignal() {
        struct sigaction sa {};
        sa.sa_handler = count_interrupting_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

// Sends SIGUSR1 to target every 200 microseconds until stopped, or until limit has passed: a wait
// that restarts its whole time-out on each signal then still ends, late enough for a test to see.
struct SignalStorm {
    std::atomic<bool> stop{false};
    std::thread t;
    explicit SignalStorm(pthread_t target,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        t = std::thread([this, target, limit] {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!stop && std::chrono::steady_clock::now() < end) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~SignalStorm() {
        stop = true;
        t.join();
    }
};

#endif
