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
#   turns    the service on SERVER_CPUS (two CPUs: one I/O thread, which also accepts) while one
#            connection floods it with pipelined GET /api/status, then while eight flood
#            GET /metrics; a neighbour's keep-alive probe every 10 ms and a fresh connection
#            every 20 ms meanwhile. Reports both probes' times (target: p99 under 5 ms).
#   strips   the same service while eight clients post a 16 KB TIFF of 7,800 one-row strips
#            (24 ms of decoding, which must not happen on the I/O thread); the neighbour's
#            probe as above (target: p99 under 5 ms).
#   bodies   4,200 connections announce 64 MiB bodies and send nothing; an honest 200 KB upload
#            every half second meanwhile. Reports the uploads' answers and the service's
#            resident memory before and after (target: all 200, at most 100 MiB more).
#
#   bench/hostile_cpu.sh [decode|console|turns|strips|bodies|all]     DURATION=10 by default
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/common.sh
source "$BENCH_DIR/common.sh"
in_own_netns "$0" "$@"

MODE=${1:-all}
DURATION=${DURATION:-10}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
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

# probes NAME: a neighbour on one kept connection (wrk, paced to 10 ms) and a fresh
# connection every 20 ms (curl), both on GET /api/status, for DURATION seconds; prints their
# times.
probes() {
    PROBE_INTERVAL_MS=10 $(pin "$CLIENT_CPUS") wrk -t1 -c1 -d"${DURATION}s" --latency \
        -s "$BENCH_DIR/paced.lua" "$URL/api/status" >"$TMP/neighbour.$1" 2>&1 &
    local neighbour=$! end=$((SECONDS + DURATION))
    : >"$TMP/fresh.$1"
    while [ "$SECONDS" -lt "$end" ]; do
        curl -s -o /dev/null --max-time 30 -w '%{time_total}\n' "$URL/api/status" >>"$TMP/fresh.$1" ||
            echo 30 >>"$TMP/fresh.$1"
        sleep 0.02
    done
    wait "$neighbour" || true
    printf '%-28s %s\n' "$1: neighbour p50 p99 max" \
        "$(awk '/^ +50%/ { a = $2 } /^ +99%/ { b = $2 } /Latency/ && !m { m = $4 } END { print a, b, m }' "$TMP/neighbour.$1")"
    printf '%-28s %s\n' "$1: fresh ms p50 p99 max n" "$(percentiles "$TMP/fresh.$1")"
}

start_pinned() {
    $(pin "$SERVER_CPUS") "$SERVICE_BIN" </dev/null >/dev/null 2>&1 &
    SERVICE_PID=$!
    wait_http "$URL/api/status" "$SERVICE_PID"
}

# flooded NAME LABEL COMMAND...: runs COMMAND (a wrk flood, on CLIENT_CPUS, for a second longer
# than the probes) while the probes run after half a second of it, then prints its rate.
flooded() {
    local name=$1 label=$2
    shift 2
    $(pin "$CLIENT_CPUS") "$@" >"$TMP/flood.$name" 2>&1 &
    local flood=$!
    sleep 0.5
    probes "$name"
    wait "$flood" || true
    printf '%-28s %s\n' "$label" \
        "$(grep -E 'Requests/sec|Non-2xx' "$TMP/flood.$name" | tr -s ' ' | tr '\n' ' ')"
}

turns_attack() {
    start_pinned
    flooded pipelining "pipelining flood" wrk -t1 -c1 -d"$((DURATION + 1))s" \
        -s "$BENCH_DIR/pipeline.lua" "$URL/api/status"
    flooded metrics "metrics flood" wrk -t1 -c8 -d"$((DURATION + 1))s" "$URL/metrics"
    stop_pid "$SERVICE_PID"
    SERVICE_PID=
}

strips_attack() {
    local bombs=$BUILD_DIR/bench/work_pictures
    mkdir -p "$BUILD_DIR/bench"
    printf '#include "support/work_fixtures.hpp"\n#include <cstdio>\nint main() { auto t = testing_support::pictures::many_strip_tiff(2, 7800); fwrite(t.data(), 1, t.size(), stdout); }\n' |
        g++ -std=c++20 -O2 -I"$REPO_DIR/tests" -x c++ - -o "$bombs"
    "$bombs" >"$TMP/strips.tif"
    write_upload_body "$TMP/strips.tif" "$TMP/strips.body" >/dev/null
    start_pinned
    flooded strips "strip TIFF uploads" env DET_BODY="$TMP/strips.body" \
        wrk -t1 -c8 -d"$((DURATION + 1))s" -s "$BENCH_DIR/det_post.lua" "$URL/api/DET"
    stop_pid "$SERVICE_PID"
    SERVICE_PID=
}

bodies_attack() {
    local probe
    probe=$(build_decode_bench)
    "$probe" make "$TMP/honest.png" 300 300 40 >/dev/null
    head -c 200000 /dev/urandom >>"$TMP/honest.png"  # about 200 KB, still a PNG to the decoder
    "$SERVICE_BIN" </dev/null >/dev/null 2>&1 &
    SERVICE_PID=$!
    wait_http "$URL/api/status" "$SERVICE_PID"
    curl -s -o /dev/null -F model_id=1 -F "image=@$TMP/honest.png;filename=p" "$URL/api/DET"
    local before after
    before=$(vm_kib "$SERVICE_PID" VmRSS)
    ulimit -n 16384
    python3 -c '
import socket, sys, time
held = []
for i in range(4200):
    s = socket.create_connection(("127.0.0.1", 4585))
    s.sendall(b"POST /api/DET HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 67108864\r\n\r\n")
    held.append(s)
print("held", len(held), flush=True)
sys.stdin.read()' >"$TMP/held" <"$TMP/hold.fifo" &
    local holder=$!
    exec 7<>"$TMP/hold.fifo"
    while ! grep -q held "$TMP/held" 2>/dev/null; do
        kill -0 "$holder" 2>/dev/null || die "the holding client failed"
        sleep 0.1
    done
    local end=$((SECONDS + DURATION))
    : >"$TMP/honest"
    while [ "$SECONDS" -lt "$end" ]; do
        curl -s -o /dev/null --max-time 30 -w '%{http_code} %{time_total}\n' -F model_id=1 \
            -F "image=@$TMP/honest.png;filename=p" "$URL/api/DET" >>"$TMP/honest" || echo "000 30" >>"$TMP/honest"
        sleep 0.5
    done
    after=$(vm_kib "$SERVICE_PID" VmRSS)
    exec 7>&-
    wait "$holder" || true
    awk '{ print $2 }' "$TMP/honest" >"$TMP/honest.t"
    printf '%-28s %s\n' "held connections" "$(cat "$TMP/held")"
    printf '%-28s %s\n' "honest answers" "$(awk '{ print $1 }' "$TMP/honest" | sort | uniq -c | tr '\n' ' ')"
    printf '%-28s %s\n' "honest ms p50 p99 max n" "$(percentiles "$TMP/honest.t")"
    printf '%-28s %s MiB -> %s MiB\n' "resident" "$((before / 1024))" "$((after / 1024))"
    stop_pid "$SERVICE_PID"
    SERVICE_PID=
}

case $MODE in
    decode) decode_attack ;;
    console) console_attack ;;
    turns) turns_attack ;;
    strips) strips_attack ;;
    bodies) mkfifo "$TMP/hold.fifo"; bodies_attack ;;
    all) decode_attack; console_attack; turns_attack; strips_attack; mkfifo "$TMP/hold.fifo"; bodies_attack ;;
    *) die "usage: bench/hostile_cpu.sh [decode|console|turns|strips|bodies|all]" ;;
esac
