/*
 * Asks the CPU for its vector level, widest first; other architectures get the baseline.
 */
#include "decoders/cpu_features.h"

std::atomic<int> cpu_level_limit{CPU_AVX2};

int cpu_detected_level() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return CPU_AVX2;
    if (__builtin_cpu_supports("ssse3")) return CPU_SSSE3;
#endif
    return CPU_BASELINE;
}
