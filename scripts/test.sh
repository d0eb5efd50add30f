#!/usr/bin/env bash
# Builds the project and runs its tests: an optimised build, then an AddressSanitizer and
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the concurrency, soak and fuzz
# replay tests, and a bounded run of the libFuzzer targets (clang). VNCDRIVE_STAGES picks stages
# (default: "release asan tsan fuzz").
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
stages=${VNCDRIVE_STAGES:-"release asan tsan fuzz"}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

# The tests that ThreadSanitizer runs; the rest of the suite has no threads of its own to race.
tsan_targets=(test_thread_races test_soak_cycles test_fuzz_regressions test_send_concurrency
              test_worker_signals test_disconnect_flush test_lifecycle test_delivery
              test_test_server_threads)
tsan_tests='^(ThreadRaces|Soak|FuzzRegressions|SendConcurrency|WorkerSignals|DisconnectFlush|Lifecycle|Stages/DisconnectDuringConnect|ServerInitName|ConnectDeadline|FramebufferLimit|FramebufferLock|SendTimeout|Sync|ServerReport|Endings/Delivery|DeliveryBound|TestServerThreads)'

run_fuzz() {
    local cxx dir=build/fuzz
    cxx=$(command -v clang++-14 || command -v clang++ || true)
    if [ -z "$cxx" ]; then
        echo "fuzz stage needs clang++ and libclang-rt-dev (apt-get install clang-14 libclang-rt-14-dev)" >&2
        return 1
    fi
    echo "=== fuzz build"
    cmake -S . -B "$dir" "${generator[@]}" -DVNCDRIVE_WERROR=ON -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_C_COMPILER="${cxx/clang++/clang}" -DVNCDRIVE_FUZZ=ON -DVNCDRIVE_TESTS=OFF \
        -DVNCDRIVE_BENCH=OFF >/dev/null
    cmake --build "$dir" -j "$jobs" --target fuzz_all
    echo "=== fuzz run"
    ./fuzz/run.sh "$dir" "${VNCDRIVE_FUZZ_SECONDS:-45}"
}

run_stage() {
    local stage=$1 dir flags build_args=() ctest_args=()
    case $stage in
        release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
        asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNCDRIVE_SANITIZE=address,undefined) ;;
        tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNCDRIVE_SANITIZE=thread)
              build_args=(--target "${tsan_targets[@]}")
              ctest_args=(-R "$tsan_tests") ;;
        fuzz) run_fuzz; return ;;
        *) echo "unknown stage: $stage" >&2; return 2 ;;
    esac
    dir=build/$stage
    echo "=== $stage build"
    cmake -S . -B "$dir" "${generator[@]}" -DVNCDRIVE_WERROR=ON "${flags[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs" "${build_args[@]}"
    echo "=== $stage tests"
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}"
}

for stage in $stages; do
    run_stage "$stage"
done
