#!/usr/bin/env bash
# Builds the project and runs its tests: an optimised build, then an AddressSanitizer and
# UndefinedBehaviorSanitizer build. VNCDRIVE_STAGES picks stages (default: "release asan").
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
stages=${VNCDRIVE_STAGES:-"release asan"}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

run_stage() {
    local stage=$1 dir flags
    case $stage in
        release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
        asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNCDRIVE_SANITIZE=address,undefined) ;;
        *) echo "unknown stage: $stage" >&2; return 2 ;;
    esac
    dir=build/$stage
    echo "=== $stage build"
    cmake -S . -B "$dir" "${generator[@]}" -DVNCDRIVE_WERROR=ON "${flags[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "=== $stage tests"
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

for stage in $stages; do
    run_stage "$stage"
done
