#!/usr/bin/env bash
# Records the same desktop workload from a real Xvnc once per mode, as the library's client
# receives it, into OUT_DIR/MODE.rfbrec (with a .sha256 reference from `xwd -root`), for
# replay_bench. The modes (MODES, default "zrle tight tight-c9 tight-jpeg"): zrle (no feature),
# tight (lossless, the server's compression level), tight-c9 (level 9), tight-jpeg (JPEG quality 8)
# and tight-jpeg-q4 (quality 4).
#
#   [MODES=...] bench/record_tight.sh BUILD_DIR [OUT_DIR]   (OUT_DIR: BUILD_DIR/tight-corpus)
#   BUILD_DIR/bench/replay_bench --corpus OUT_DIR
#
# Each run has its own Xvnc on a private display, listening on loopback only, ended by PID with
# every X client; each wait is bounded. Needs tigervnc-standalone-server, xterm, x11-apps,
# x11-xserver-utils and xdotool (scripts/install-interop-deps.sh).
set -euo pipefail
build=$(cd "$1" && pwd)
out=${2:-$build/tight-corpus}
mkdir -p "$out"
out=$(cd "$out" && pwd)
for tool in Xvnc xterm xwud xwd xsetroot xdotool; do
    command -v "$tool" >/dev/null || { echo "record_tight: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
"$build/bench/make_workload_pictures" "$work"
# The scrolling text, a screenful of coloured lines a batch.
for b in $(seq 1 20); do
    for l in $(seq 1 30); do
        i=$(((b - 1) * 30 + l))
        printf '\033[3%dmline %04d the quick brown fox jumps over the lazy dog 0123456789\033[0m\n' \
            $((i % 7 + 1)) $i
    done > "$work/batch.$b"
done
printf '#define e_width 8\n#define e_height 8\n#define e_x_hot 0\n#define e_y_hot 0\nstatic unsigned char e_bits[] = {\n0,0,0,0,0,0,0,0};\n' \
    > "$work/empty.xbm"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The quiet file holds the count of updates received, present while none has come for 300 ms.
# step CMD...: runs the step, then waits (10 s at most) until an update newer than those before
# it has reached the client and the stream is quiet again, so that every mode gets the same
# pictures to send whatever its encoder's speed.
updates_seen() { cat "$work/quiet" 2>/dev/null || echo -1; }
step() {
    local before
    before=$(updates_seen)
    "$@"
    for _ in $(seq 1 500); do
        local now
        now=$(updates_seen)
        [ "$now" != -1 ] && [ "$now" -gt "$before" ] && return 0
        sleep 0.02
    done
}

# The workload: a flat and a patterned root, an xterm scrolling coloured text a screenful at a
# time, a gradient and a photograph in windows, the photograph dragged across the screen, a
# full-screen photograph shown and closed, then a page of text. The picture is still at the end.
workload() {
    local x=(env DISPLAY=":$1" XAUTHORITY=/dev/null)
    "${x[@]}" xsetroot -cursor "$work/empty.xbm" "$work/empty.xbm"
    "${x[@]}" xdotool mousemove 1279 799
    step "${x[@]}" xsetroot -solid '#2a5c8e'
    step "${x[@]}" xsetroot -mod 3 3 -fg '#204060' -bg '#c0a080'
    rm -f "$work"/go.*
    step "${x[@]}" timeout 200 xterm -T scroll -geometry 100x30+20+20 -e sh -c \
        "for b in \$(seq 1 20); do while [ ! -e $work/go.\$b ]; do sleep 0.01; done; cat $work/batch.\$b; done; sleep 200" &
    pids+=($!)
    for b in $(seq 1 20); do step touch "$work/go.$b"; done
    step "${x[@]}" timeout 200 xwud -in "$work/gradient.xwd" -noclick -geometry +760+60 &
    pids+=($!)
    step "${x[@]}" timeout 200 xwud -in "$work/photo_small.xwd" -noclick -geometry +100+420 &
    pids+=($!)
    local win
    win=$("${x[@]}" timeout 10 xdotool search --sync --onlyvisible --name photo_small | head -n 1)
    for i in $(seq 1 25); do
        step "${x[@]}" xdotool windowmove "$win" $((100 + i * 24)) $((420 - i * 6))
    done
    "${x[@]}" timeout 100 xwud -in "$work/photo.xwd" -noclick -geometry +0+0 &
    local full=$!
    pids+=($full)
    "${x[@]}" timeout 10 xdotool search --sync --onlyvisible --name '^photo$' >/dev/null
    step sleep 0.1
    step kill "$full"
    step "${x[@]}" timeout 200 xterm -T page -geometry 110x40+300+80 -e sh -c \
        'head -n 38 /usr/share/common-licenses/GPL-3; sleep 200' &
    pids+=($!)
    sleep 1
}

record() {
    local mode=$1
    local port display xvnc rec
    port=$(free_port)
    rm -f "$work/displayfd"
    # A display number of its own (-displayfd), on loopback only; ended by PID.
    timeout 300 Xvnc -displayfd 3 -localhost -rfbport "$port" -nolisten tcp -geometry 1280x800 \
        -depth 24 -SecurityTypes None -desktop "vncdrive Tight workload" \
        > "$work/xvnc-$mode.log" 2>&1 3>"$work/displayfd" &
    xvnc=$!
    pids+=($xvnc)
    for _ in $(seq 1 100); do
        display=$(head -n 1 "$work/displayfd" 2>/dev/null || true)
        [ -n "$display" ] && break
        sleep 0.1
    done
    [ -n "$display" ] || { echo "record_tight: Xvnc did not start" >&2; exit 1; }
    rm -f "$work/stop" "$work/quiet"
    for _ in $(seq 1 100); do
        (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.1
    done
    local args
    case $mode in
        zrle) args=(--features none) ;;
        tight) args=(--features tight) ;;
        tight-c9) args=(--features tight --compress 9) ;;
        tight-jpeg) args=(--features tight-jpeg --quality 8) ;;
        tight-jpeg-q4) args=(--features tight-jpeg --quality 4) ;;
        *) echo "record_tight: unknown mode $mode" >&2; return 1 ;;
    esac
    "$build/bench/record_session" --port "$port" --display "$display" "${args[@]}" \
        --stop-file "$work/stop" --out "$out/$mode.rfbrec" --max-seconds 240 \
        --quiet-file "$work/quiet" \
        > "$work/record-$mode.txt" 2>&1 &
    rec=$!
    for _ in $(seq 1 100); do
        grep -q READY "$work/record-$mode.txt" && break
        sleep 0.1
    done
    workload "$display" 2>>"$work/xclients.log"
    touch "$work/stop"
    local status=0
    wait "$rec" || status=$?
    grep -v READY "$work/record-$mode.txt"
    kill "$xvnc" 2>/dev/null || true
    wait "$xvnc" 2>/dev/null || true
    return $status
}

status=0
for mode in ${MODES:-zrle tight tight-c9 tight-jpeg}; do
    record "$mode" || status=1
done
exit $status
