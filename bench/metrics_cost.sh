#!/usr/bin/env bash
# What the metrics cost on the health benchmark: the same GET /api/status load against two
# builds of the service, one from a revision before the metrics existed (A) and the current
# one (B), in interleaved rounds (ABBA...), one server under load at a time. Target: B's server
# CPU per request at most 2% above A's, and B's req/s at least 98% of A's (medians).
#
#   bench/metrics_cost.sh                         # A: the parent of the commit adding web/metrics.cpp
#   BASE_REV=<rev> bench/metrics_cost.sh          # A: another revision
#   BASE_BIN=/path/to/binary bench/metrics_cost.sh   # A: a binary already built
#
# Environment (defaults in brackets): BUILD_DIR [<repo>/build-bench] (B, Release),
# BASE_DIR [/tmp/brelvo-bench-base] (A's sources and build), SKIP_BUILD [0],
# THREADS [2] CONNECTIONS [64] DURATION [10s] WARMUP [2s] ROUNDS [5],
# CLIENT_CPUS [] SERVER_CPUS [] as in health.sh.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
ROUNDS=${ROUNDS:-5}
CLIENT_CPUS=${CLIENT_CPUS:-}
SERVER_CPUS=${SERVER_CPUS:-}
BASE_DIR=${BASE_DIR:-/tmp/brelvo-bench-base}

need_common_tools
need git git
[ "${SKIP_BUILD:-0}" = 1 ] || build_service
[ -x "$SERVICE_BIN" ] || die "no service binary at $SERVICE_BIN"

if [ -z "${BASE_BIN:-}" ]; then
    if [ -z "${BASE_REV:-}" ]; then
        added=$(git -C "$REPO_DIR" log --diff-filter=A --format=%H -- web/metrics.cpp | tail -1)
        [ -n "$added" ] || die "web/metrics.cpp is not committed yet: give BASE_REV or BASE_BIN"
        BASE_REV=$added^
    fi
    rev=$(git -C "$REPO_DIR" rev-parse "$BASE_REV")
    if [ "$(cat "$BASE_DIR/REV" 2>/dev/null)" != "$rev" ]; then
        log "exporting $rev to $BASE_DIR/src"
        rm -rf "$BASE_DIR"
        mkdir -p "$BASE_DIR/src"
        git -C "$REPO_DIR" archive "$rev" | tar -x -C "$BASE_DIR/src"
        echo "$rev" >"$BASE_DIR/REV"
    fi
    if [ ! -x "$BASE_DIR/build/$SERVICE_TARGET" ]; then
        log "building $rev (Release) in $BASE_DIR/build"
        cmake -S "$BASE_DIR/src" -B "$BASE_DIR/build" -DCMAKE_BUILD_TYPE=Release -DBRELVO_TESTS=OFF \
            >"$BASE_DIR/configure.log" 2>&1 || die "configure failed: $BASE_DIR/configure.log"
        cmake --build "$BASE_DIR/build" --target "$SERVICE_TARGET" -j"$(nproc)" \
            >"$BASE_DIR/build.log" 2>&1 || die "build failed: $BASE_DIR/build.log"
    fi
    BASE_BIN=$BASE_DIR/build/$SERVICE_TARGET
fi

require_free_port "$SERVICE_PORT"
TMP=$(mktemp -d /tmp/bench-metrics.XXXXXX)
SERVICE_PID=
cleanup_on_exit SERVICE_PID

start() {  # BINARY
    $(pin "$SERVER_CPUS") "$1" </dev/null >/dev/null 2>"$TMP/stderr" &
    SERVICE_PID=$!
    wait_http "http://127.0.0.1:$SERVICE_PORT/api/status" "$SERVICE_PID"
}

# measure NAME: warm-up, then one wrk run against the running service; appends a row.
measure() {
    local url="http://127.0.0.1:$SERVICE_PORT/api/status" before after secs
    $(pin "$CLIENT_CPUS") wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" "$url" >/dev/null
    before=$(cpu_ticks "$SERVICE_PID")
    all_before=$(busy_ticks)
    local TIMEFORMAT='%R %U %S'
    { time $(pin "$CLIENT_CPUS") wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$url" \
        >"$TMP/wrk.out"; } 2>"$TMP/wrk.time"
    after=$(cpu_ticks "$SERVICE_PID")
    all_after=$(busy_ticks)
    read -r rps p50 p90 p99 requests errors _ < <(wrk_summary "$TMP/wrk.out")
    read -r secs wrk_user wrk_sys <"$TMP/wrk.time"
    awk -v n="$1" -v r="$round" -v rps="$rps" -v p99="$p99" -v req="$requests" -v err="$errors" \
        -v ticks="$((after - before))" -v hz="$CLK_TCK" -v secs="$secs" -v wu="$wrk_user" \
        -v ws="$wrk_sys" -v all="$((all_after - all_before))" 'BEGIN {
            cpu = ticks / hz
            other = all / hz - cpu - wu - ws
            if (other < 0) other = 0
            printf "%s %s %.1f %.3f %d %.2f %.0f\n", n, r, rps, p99, err,
                req ? 1e6 * cpu / req : 0, 100 * other / secs
        }' >>"$TMP/rows"
}

for bin in "$BASE_BIN" "$SERVICE_BIN"; do
    start "$bin"
    got=$(curl -fs -o /dev/null -w '%{http_code}' "http://127.0.0.1:$SERVICE_PORT/metrics" || true)
    log "$bin: GET /metrics answers ${got:-nothing}"
    stop_pid "$SERVICE_PID"
    SERVICE_PID=
done

warn_if_busy
log "A (without metrics): $BASE_BIN"
log "B (with metrics):    $SERVICE_BIN"
: >"$TMP/rows"
for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) = 1 ]; then order="A B"; else order="B A"; fi
    for who in $order; do
        log "round $round: $who"
        if [ "$who" = A ]; then start "$BASE_BIN"; else start "$SERVICE_BIN"; fi
        measure "$who"
        stop_pid "$SERVICE_PID"
        SERVICE_PID=
    done
done

echo
echo "metrics cost: GET /api/status, wrk -t$THREADS -c$CONNECTIONS -d$DURATION, $ROUNDS rounds," \
    "A = without metrics, B = with metrics"
awk '
    function median(list, n,    i, j, t, a) {
        split(list, a, " ")
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    BEGIN { fmt = "%-6s %5s %10s %8s %7s %11s %10s\n"; printf fmt, "build", "round", "req/s", "p99 ms", "errors", "srv us/req", "other CPU" }
    { printf fmt, $1, $2, $3, $4, $5, $6, $7 "%"; n[$1]++; rps[$1] = rps[$1] " " $3; us[$1] = us[$1] " " $6 }
    END {
        ra = median(rps["A"], n["A"]); rb = median(rps["B"], n["B"])
        ua = median(us["A"], n["A"]); ub = median(us["B"], n["B"])
        printf "\nmedian A: %.1f req/s, %.2f us/req\n", ra, ua
        printf "median B: %.1f req/s, %.2f us/req\n", rb, ub
        printf "B/A: req/s %+.1f%%, server CPU per request %+.1f%%\n", 100 * (rb / ra - 1), 100 * (ub / ua - 1)
    }' "$TMP/rows"
