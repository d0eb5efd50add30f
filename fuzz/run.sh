#!/usr/bin/env bash
# Bounded fuzz run: every target of BUILD_DIR (configured with VNCDRIVE_FUZZ=ON, fuzz_all built)
# for SECONDS each, at most JOBS at once (default 8), from the committed corpus, its seeds and the
# stored regressions, with a fixed libFuzzer seed per target. Fails when a target finds a crash, a
# sanitizer report, a leak or a hang; the input is kept as BUILD_DIR/fuzz-run/<target>-crash-*
# (see fuzz/README.md).
#   fuzz/run.sh BUILD_DIR [SECONDS] [JOBS]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-45}
jobs=${3:-8}
here=$(cd "$(dirname "$0")" && pwd)
out=$build/fuzz-run
rm -rf "$out"
mkdir -p "$out"

targets=(raw copyrect rre hextile zrle zrle_rects tight tight_rects client_stream handshake
         server_messages cursor vencrypt extended_clipboard client_extensions)
declare -A max_len=([raw]=4096 [copyrect]=4096 [rre]=4096 [hextile]=4096 [zrle]=4096
                    [zrle_rects]=16384 [tight]=8192 [tight_rects]=16384 [client_stream]=131072
                    [handshake]=1024 [server_messages]=4096 [cursor]=8192 [vencrypt]=1100
                    [extended_clipboard]=4096 [client_extensions]=16384)
declare -A pids
seed=0
for t in "${targets[@]}"; do
    seed=$((seed + 1))
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
    mkdir -p "$out/$t"
    corpora=("$out/$t")
    for dir in "$here/corpus/$t" "$build/fuzz/seeds/$t" "$here/regressions/$t"; do
        [ -d "$dir" ] && corpora+=("$dir")
    done
    args=(-seed=$seed -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=30
          -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/$t-" "${corpora[@]}")
    echo "fuzz_$t ${args[*]}" > "$out/$t.log"
    "$build/fuzz/fuzz_$t" "${args[@]}" >> "$out/$t.log" 2>&1 &
    pids[$t]=$!
done

status=0
passed=0
failed=0
for t in "${targets[@]}"; do
    if wait "${pids[$t]}"; then
        passed=$((passed + 1))
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$t.log")
        cov=$(grep -E '^#[0-9]+.*DONE' "$out/$t.log" | sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*/\1/')
        echo "fuzz $t: ${runs:-?} runs in ${seconds}s (${rate:-?}/s), $cov"
    else
        status=1
        failed=$((failed + 1))
        echo "fuzz $t FAILED; the input is in $out/$t-*; log tail:"
        grep -v '^    #[0-9]' "$out/$t.log" | tail -40
    fi
done
echo "fuzz targets: $passed passed, $failed failed"
exit $status
