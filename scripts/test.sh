#!/usr/bin/env bash
# Builds the project and runs its tests in stages, each from its CMake preset: an optimised build
# (release, with the API reference when Doxygen is there), a small optimised build with zlib's
# inflate in place of ISA-L's that runs the ZRLE, inflate and fuzz replay tests (zlib), an
# AddressSanitizer and
# UndefinedBehaviorSanitizer build (asan), a ThreadSanitizer build of the concurrency, soak and
# fuzz replay tests (tsan), a bounded run of the libFuzzer targets (fuzz, clang) and, in CI, the
# Debian packages built, installed and used by a small program (deb, scripts/test-deb.sh).
#
# Every stage runs whatever happened to the ones before; each prints its own summary, the script
# ends with one line per stage and exits 0 only when all of them passed.
#   VNCDRIVE_STAGES   stages to run (default "release zlib asan tsan fuzz", and "deb" when CI=true)
#   VNCDRIVE_JOBS     parallel build and test jobs (default: the number of processors)
#   VNCDRIVE_CORPUS   recorded desktop sessions for the benchmark (default: a generated one)
#   VNCDRIVE_FUZZ_SECONDS  how long the fuzz stage runs each target (default 30)
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${VNCDRIVE_JOBS:-$(nproc)}
default_stages="release zlib asan tsan fuzz"
[ "${CI:-}" = true ] && default_stages+=" deb"
stages=${VNCDRIVE_STAGES:-$default_stages}
configure_args=()
command -v ninja >/dev/null 2>&1 && configure_args+=(-G Ninja)
# The Python tests need pytest: prefer an interpreter that has it (a python3 first on PATH, such
# as a version manager's, may not).
if ! python3 -c 'import pytest' 2>/dev/null && /usr/bin/python3 -c 'import pytest' 2>/dev/null; then
    configure_args+=(-DPython3_EXECUTABLE=/usr/bin/python3)
fi

# A build directory made by another generator cannot be reused: start it again.
fresh_dir() {
    local dir=$1 cache=$1/CMakeCache.txt want=Ninja
    [ -f "$cache" ] || return 0
    command -v ninja >/dev/null 2>&1 || want="Unix Makefiles"
    grep -q "^CMAKE_GENERATOR:INTERNAL=$want\$" "$cache" || rm -rf "$dir"
}

run_fuzz() {
    local cxx
    cxx=$(command -v clang++-14 || command -v clang++ || true)
    if [ -z "$cxx" ]; then
        echo "fuzz stage needs clang++ and libclang-rt-dev (apt-get install clang-14 libclang-rt-14-dev)" >&2
        return 1
    fi
    fresh_dir build/fuzz
    echo "=== fuzz build"
    cmake --preset fuzz "${configure_args[@]}" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_C_COMPILER="${cxx/clang++/clang}" >/dev/null || return 1
    cmake --build --preset fuzz -j "$jobs" || return 1
    echo "=== fuzz run"
    ./fuzz/run.sh build/fuzz "${VNCDRIVE_FUZZ_SECONDS:-30}" "$jobs"
}

run_stage() {
    local stage=$1
    case $stage in
        release | zlib | asan | tsan) ;;
        fuzz) run_fuzz; return ;;
        deb) ./scripts/test-deb.sh; return ;;
        *) echo "unknown stage: $stage" >&2; return 2 ;;
    esac
    fresh_dir "build/$stage"
    echo "=== $stage build"
    cmake --preset "$stage" "${configure_args[@]}" >/dev/null || return 1
    cmake --build --preset "$stage" -j "$jobs" || return 1
    if [ "$stage" = release ] && grep -q '^DOXYGEN_EXECUTABLE:FILEPATH=/' build/release/CMakeCache.txt; then
        echo "=== release API reference"
        cmake --build build/release --target docs || return 1
        echo "API reference: build/release/doc/api/html/index.html"
    fi
    echo "=== $stage tests"
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
        ctest --preset "$stage" -j "$jobs"
}

results=()
failed=0
for stage in $stages; do
    start=$SECONDS
    run_stage "$stage"
    status=$?
    took=$((SECONDS - start))
    if [ $status -eq 0 ]; then
        results+=("$stage: passed (${took} s)")
    else
        results+=("$stage: FAILED, status $status (${took} s)")
        failed=$((failed + 1))
    fi
    echo "=== $stage: $([ $status -eq 0 ] && echo passed || echo FAILED)"
done

echo "=== summary"
printf '  %s\n' "${results[@]}"
total=$(wc -w <<<"$stages")
if [ $failed -eq 0 ]; then
    echo "test.sh: all $total stages passed"
    exit 0
fi
echo "test.sh: $failed of $total stages FAILED"
exit 1
