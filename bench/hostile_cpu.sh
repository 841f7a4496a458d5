#!/usr/bin/env bash
# Attacks on CPU time and on what all clients share, against the service built from this tree,
# each in a fresh service process on its own network namespace:
#
#   decode   fifteen clients post a 78 KB progressive JPEG of 2,000 refinement scans (4096 x
#            4096 grey: 32 s of decoding on one core, were it decoded) in a loop for DURATION
#            seconds, while an honest client posts a 256 x 256 PNG every second. Reports the
#            attack's answers and times, and the honest uploads' times (target: every attack
#            answered within 1.5 s, honest p99 under 1 s, all 200).
#   console  standard output drained at 200 kB/s (a busy journal) while wrk floods
#            GET /api/status on 64 connections; a health check on a fresh connection every
#            100 ms meanwhile. Reports the health checks' times (target: p99 under 100 ms) and
#            how long SIGTERM then takes to end the process (target: under 7 s).
#
#   bench/hostile_cpu.sh [decode|console|all]     DURATION=10 by default
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/common.sh
source "$BENCH_DIR/common.sh"
in_own_netns "$0" "$@"

MODE=${1:-all}
DURATION=${DURATION:-10}
need_common_tools
need python3 python3
build_or_check
[ -n "${BENCH_IN_NETNS:-}" ] || require_free_port "$SERVICE_PORT"

TMP=$(mktemp -d /tmp/bench-hostile-cpu.XXXXXX)
SERVICE_PID=
cleanup_on_exit SERVICE_PID
URL=http://127.0.0.1:$SERVICE_PORT

# percentiles FILE: "p50 p99 max n" of the numbers in FILE (seconds), in milliseconds.
percentiles() {
    sort -n "$1" | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "- - - 0"; exit }
        p50 = v[int((NR - 1) * 0.50) + 1]; p99 = v[int((NR - 1) * 0.99) + 1]
        printf "%.1f %.1f %.1f %d\n", p50 * 1000, p99 * 1000, v[NR] * 1000, NR }'
}

decode_attack() {
    local bombs=$BUILD_DIR/bench/decode_bombs probe=$BUILD_DIR/bench/decode_bench
    mkdir -p "$BUILD_DIR/bench"
    g++ -std=c++20 -O2 -I"$REPO_DIR/tests" "$BENCH_DIR/decode_bombs.cpp" -o "$bombs" -lz
    probe=$(build_decode_bench)
    "$bombs" make "$TMP" >/dev/null
    "$probe" make "$TMP/honest.png" 256 256 >/dev/null
    "$SERVICE_BIN" </dev/null >/dev/null 2>&1 &
    SERVICE_PID=$!
    wait_http "$URL/api/status" "$SERVICE_PID"
    local end=$((SECONDS + DURATION)) i loops=()
    for i in $(seq 15); do
        while [ "$SECONDS" -lt "$end" ]; do
            curl -s -o /dev/null --max-time 60 -w '%{http_code} %{time_total}\n' -F model_id=1 \
                -F "image=@$TMP/jpeg_refinement_4096_2000_scans.jpg;filename=p" "$URL/api/DET" ||
                echo "000 60"
        done >"$TMP/attack.$i" &
        loops+=($!)
    done
    while [ "$SECONDS" -lt "$end" ]; do
        curl -s -o /dev/null --max-time 60 -w '%{http_code} %{time_total}\n' -F model_id=1 \
            -F "image=@$TMP/honest.png;filename=p" "$URL/api/DET" >>"$TMP/honest" || echo "000 60" >>"$TMP/honest"
        sleep 1
    done
    wait "${loops[@]}" 2>/dev/null || true
    cat "$TMP"/attack.* >"$TMP/attack"
    awk '{ print $2 }' "$TMP/attack" >"$TMP/attack.t"
    awk '{ print $2 }' "$TMP/honest" >"$TMP/honest.t"
    printf '%-28s %s\n' "attack answers" "$(awk '{ print $1 }' "$TMP/attack" | sort | uniq -c | tr '\n' ' ')"
    printf '%-28s %s\n' "attack ms p50 p99 max n" "$(percentiles "$TMP/attack.t")"
    printf '%-28s %s\n' "honest answers" "$(awk '{ print $1 }' "$TMP/honest" | sort | uniq -c | tr '\n' ' ')"
    printf '%-28s %s\n' "honest ms p50 p99 max n" "$(percentiles "$TMP/honest.t")"
    stop_pid "$SERVICE_PID"
    SERVICE_PID=
}

console_attack() {
    # Standard output through a pipe drained 4 KiB every 20 ms: 200 kB/s.
    mkfifo "$TMP/stdout"
    python3 -c '
import sys, time
with open(sys.argv[1], "rb", buffering=0) as out:
    while out.read(4096):
        time.sleep(0.02)' "$TMP/stdout" &
    local drain=$!
    "$SERVICE_BIN" </dev/null >"$TMP/stdout" 2>/dev/null &
    SERVICE_PID=$!
    wait_http "$URL/api/status" "$SERVICE_PID"
    wrk -t2 -c64 -d"${DURATION}s" "$URL/api/status" >"$TMP/wrk" 2>&1 &
    local flood=$! end=$((SECONDS + DURATION))
    sleep 1
    while [ "$SECONDS" -lt "$end" ]; do
        curl -s -o /dev/null --max-time 30 -w '%{time_total}\n' "$URL/api/status" >>"$TMP/probe" ||
            echo 30 >>"$TMP/probe"
        sleep 0.1
    done
    local began ended
    began=$(date +%s.%N)
    kill -TERM "$SERVICE_PID"
    while kill -0 "$SERVICE_PID" 2>/dev/null; do sleep 0.05; done
    ended=$(date +%s.%N)
    wait "$flood" "$drain" 2>/dev/null || true
    printf '%-28s %s\n' "flood" "$(grep -E 'Requests/sec' "$TMP/wrk" | tr -s ' ')"
    printf '%-28s %s\n' "health ms p50 p99 max n" "$(percentiles "$TMP/probe")"
    printf '%-28s %.2f s\n' "SIGTERM to exit" "$(echo "$ended - $began" | bc -l 2>/dev/null || awk -v a="$ended" -v b="$began" 'BEGIN { print a - b }')"
    SERVICE_PID=
}

case $MODE in
    decode) decode_attack ;;
    console) console_attack ;;
    all) decode_attack; console_attack ;;
    *) die "usage: bench/hostile_cpu.sh [decode|console|all]" ;;
esac
