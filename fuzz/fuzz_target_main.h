// The libFuzzer entry point of one target: a fault found by a run's own checks aborts, so that
// libFuzzer keeps the input as a crash, like a sanitizer report.
#ifndef VNCDRIVE_FUZZ_TARGET_MAIN_H
#define VNCDRIVE_FUZZ_TARGET_MAIN_H

#include <cstdio>
#include <cstdlib>

#include "decoder_runs.h"
#include "fuzz_sessions.h"

// A server may ask for any framebuffer up to 65535 x 65535 (17 GB). Allocations above 64 MiB
// fail instead, so that such inputs exercise the out-of-memory paths quickly rather than paint
// gigabytes; the sizes below that cover every decoder path.
#define VNCDRIVE_FUZZ_ASAN_OPTIONS \
    "allocator_may_return_null=1:max_allocation_size_mb=64:detect_leaks=1"

#define VNCDRIVE_FUZZ_TARGET(run)                                                    \
    extern "C" const char *__asan_default_options() {                                \
        return VNCDRIVE_FUZZ_ASAN_OPTIONS;                                           \
    }                                                                                \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {        \
        std::string fault = run(data, size);                                         \
        if (!fault.empty()) {                                                        \
            std::fprintf(stderr, "vncdrive fuzz check failed: %s\n", fault.c_str()); \
            std::abort();                                                            \
        }                                                                            \
        return 0;                                                                    \
    }

#endif
