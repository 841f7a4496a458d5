#!/usr/bin/env bash
# User-space instructions per request: the service under callgrind, a wrk load, and the count
# of instructions it executed divided by the requests wrk reports, with the functions that
# executed the most (their own instructions, callees excluded).
#
#   bench/instructions.sh                                # GET /api/status, 64 connections
#   BASE_BIN=/path/to/older/binary bench/instructions.sh # the same for a second build
#   UPLOAD=picture.png bench/instructions.sh             # POST that picture to /api/DET
#
# Unlike CPU time, which moves 10-15 % from run to run on a shared machine, this count repeats
# within a fraction of a percent: the figure to decide a change of a few percent in the code's
# own work. It says nothing of the kernel's share (system calls, the network), nor of what a
# cache miss costs; the CPU-time benchmarks (health.sh, inference.sh) stay the judges of those.
# Under callgrind the threads run one at a time, some 50 times slower: the load is light, and
# the work per request is what it is under any load that leaves the turns as full.
#
# The counters are zeroed after a warm-up (WARMUP seconds of the same load), so start-up and
# first-use costs are left out.
#
# Environment (defaults in brackets):
#   BUILD_DIR [<repo>/build-bench] SKIP_BUILD [0] SERVICE_BIN [] BASE_BIN []   as in health.sh
#   CONNECTIONS [64]  wrk -c           DURATION [8] WARMUP [2] (seconds)
#   UPLOAD []         a picture to POST (multipart, as inference.sh sends it) instead of GET
#   TOP [25]          functions listed
#   BENCH_NETNS [1]   0: stay in the host's network namespace (port 4585 must be free)
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
in_own_netns "$0" "$@"

CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-8}
WARMUP=${WARMUP:-2}
UPLOAD=${UPLOAD:-}
TOP=${TOP:-25}
BASE_BIN=${BASE_BIN:-}
SERVICE_PORT=4585

need_common_tools
need valgrind valgrind
need callgrind_control valgrind
build_or_check
require_free_port "$SERVICE_PORT"

TMP=$(mktemp -d /tmp/bench-instructions.XXXXXX)
SERVICE_PID=
cleanup_on_exit SERVICE_PID

URL=http://127.0.0.1:$SERVICE_PORT/api/status
LOAD=()
if [ -n "$UPLOAD" ]; then
    [ -f "$UPLOAD" ] || die "no picture at UPLOAD=$UPLOAD"
    write_upload_body "$UPLOAD" "$TMP/upload.body" >/dev/null
    URL=http://127.0.0.1:$SERVICE_PORT/api/DET
    LOAD=(-s "$BENCH_DIR/det_post.lua")
fi
run_wrk() {  # SECONDS
    wrk -t1 -c"$CONNECTIONS" -d"$1"s "${LOAD[@]}" "$URL" ${UPLOAD:+-- "$TMP/upload.body"}
}

# Own instructions per function, per request, from a callgrind file written with uncompressed
# names and positions: a cost line follows its function's "fn=" line; the cost line after a
# "calls=" line is the callee's, already counted under the callee.
self_costs() {  # FILE REQUESTS
    awk -v requests="$2" -v top="$TOP" '
        /^fn=/ { fn = substr($0, 4); next }
        /^calls=/ { callee = 1; next }
        /^[0-9+*-]/ { if (callee) { callee = 0; next } own[fn] += $2; total += $2 }
        END {
            printf "%.0f instructions per request\n", total / requests
            for (f in own) printf "%10.0f  %s\n", own[f] / requests, substr(f, 1, 110) | "sort -rn | head -" top
        }' "$1"
}

measure() {  # NAME BINARY
    local out=$TMP/$1.callgrind
    log "$1: $2 under callgrind"
    valgrind --tool=callgrind --callgrind-out-file="$out" --dump-instr=no \
        --compress-strings=no --compress-pos=no "$2" </dev/null >/dev/null 2>"$TMP/$1.valgrind" &
    SERVICE_PID=$!
    for _ in $(seq 300); do
        curl -fs -o /dev/null --max-time 2 "http://127.0.0.1:$SERVICE_PORT/api/status" && break
        kill -0 "$SERVICE_PID" 2>/dev/null || die "$1 died under valgrind, see $TMP/$1.valgrind"
        sleep 0.2
    done
    run_wrk "$WARMUP" >/dev/null
    callgrind_control -z "$SERVICE_PID" >/dev/null 2>&1
    local requests
    requests=$(run_wrk "$DURATION" | awk '/requests in/ { print $1 }')
    callgrind_control -d "$SERVICE_PID" >/dev/null 2>&1
    stop_pid "$SERVICE_PID"
    SERVICE_PID=
    [ "${requests:-0}" -gt 0 ] || die "$1 answered no requests"
    echo "== $1 ($requests requests)"
    self_costs "$out.1" "$requests"
}

measure service "$SERVICE_BIN"
[ -z "$BASE_BIN" ] || measure base "$BASE_BIN"
