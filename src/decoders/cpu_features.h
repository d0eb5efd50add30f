// The vector instruction sets the decoders may use beyond the build's baseline: what the CPU has
// (checked once), capped by a limit that tests lower to run the narrower paths on any machine.
#ifndef VNCDRIVE_CPU_FEATURES_H
#define VNCDRIVE_CPU_FEATURES_H

#include <atomic>

enum cpu_level : int { CPU_BASELINE = 0, CPU_SSSE3 = 1, CPU_AVX2 = 2 };

// The highest level code may use (the default allows everything the CPU has).
extern std::atomic<int> cpu_level_limit __attribute__((visibility("hidden")));

// The level of the CPU this runs on, without the limit.
int cpu_detected_level() __attribute__((visibility("hidden")));

inline bool cpu_has(cpu_level level) {
    static const int detected = cpu_detected_level();
    return level <= detected && level <= cpu_level_limit.load(std::memory_order_relaxed);
}

#endif
