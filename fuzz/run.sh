#!/usr/bin/env bash
# Bounded fuzz run: every target of BUILD_DIR (configured with VNCDRIVE_FUZZ=ON, fuzz_all built)
# for SECONDS each, all at once, from its seeds and stored regressions, with a fixed libFuzzer
# seed per target. Fails when a target finds a crash, a sanitizer report, a leak or a hang; the
# input is kept as BUILD_DIR/fuzz-run/<target>-crash-* (see fuzz/README.md).
#   fuzz/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-45}
here=$(cd "$(dirname "$0")" && pwd)
out=$build/fuzz-run
rm -rf "$out"
mkdir -p "$out"

declare -A max_len=([client_stream]=131072 [handshake]=1024 [zrle_rects]=16384 [server_messages]=4096)
declare -A pids
seed=0
for t in client_stream handshake zrle_rects server_messages; do
    seed=$((seed + 1))
    mkdir -p "$out/$t"
    corpora=("$out/$t" "$build/fuzz/seeds/$t")
    [ -d "$here/regressions/$t" ] && corpora+=("$here/regressions/$t")
    args=(-seed=$seed -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=30
          -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/$t-" "${corpora[@]}")
    echo "fuzz_$t ${args[*]}" > "$out/$t.log"
    "$build/fuzz/fuzz_$t" "${args[@]}" >> "$out/$t.log" 2>&1 &
    pids[$t]=$!
done

status=0
passed=0
failed=0
for t in client_stream handshake zrle_rects server_messages; do
    if wait "${pids[$t]}"; then
        passed=$((passed + 1))
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
        cov=$(grep -E '^#[0-9]+.*DONE' "$out/$t.log" | sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*/\1/')
        echo "fuzz $t: ${runs:-?} runs in ${seconds}s, $cov"
    else
        status=1
        failed=$((failed + 1))
        echo "fuzz $t FAILED; the input is in $out/$t-*; log tail:"
        grep -v '^    #[0-9]' "$out/$t.log" | tail -40
    fi
done
echo "fuzz targets: $passed passed, $failed failed"
exit $status
