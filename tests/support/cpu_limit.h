// Runs a scope with the decoders' vector code capped at a level, so the narrower paths are
// tested on a CPU that has the wider ones.
#ifndef VNCDRIVE_TEST_CPU_LIMIT_H
#define VNCDRIVE_TEST_CPU_LIMIT_H

#include <initializer_list>

#include "decoders/cpu_features.h"

namespace vt {

class CpuLimit {
   public:
    explicit CpuLimit(cpu_level level) : saved_(cpu_level_limit.exchange(level)) {}
    ~CpuLimit() { cpu_level_limit.store(saved_); }
    CpuLimit(const CpuLimit &) = delete;
    CpuLimit &operator=(const CpuLimit &) = delete;

   private:
    int saved_;
};

// Every level, widest first.
inline constexpr std::initializer_list<cpu_level> ALL_CPU_LEVELS = {CPU_AVX2, CPU_SSSE3,
                                                                    CPU_BASELINE};

}  // namespace vt

#endif
