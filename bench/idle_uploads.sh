#!/usr/bin/env bash
# Uploads after idle: how long health checks wait while large uploads start on a service that
# has been quiet long enough to give its freed memory back.
# Target: health p99 under 10 ms during bursts of 14 MB uploads that start after idle.
#
#   bench/idle_uploads.sh                                  # 4000x3000 PNG, 4 rounds
#   SIZE=1920x1080 CONNECTIONS=2 bench/idle_uploads.sh
#   BASE_BIN=/path/to/older/binary bench/idle_uploads.sh   # a second build, interleaved
#   SERVICE_BIN=/path/to/binary bench/idle_uploads.sh      # that binary (nothing is built)
#
# Each build runs as a fresh service (standard output to /dev/null) that has answered one
# checking upload (which loads the decoders). Then, ROUNDS times: the service rests IDLE seconds
# (longer than the worker pool's quiet spell of 1 s, after which the service gives memory back);
# a probe starts on GET /api/status (wrk -t1 -c1 on one keep-alive connection, paced to one
# request every PROBE_INTERVAL_MS by bench/paced.lua); half a second later a burst of uploads
# starts (wrk -cCONNECTIONS POSTing the multipart body to /api/DET for BURST seconds), and the
# probe ends half a second after the burst. A row per burst: the probe's p50, p99 and maximum,
# the uploads answered, the service's minor page faults per upload (/proc/PID/stat minflt over
# the burst), its CPU time per upload, and its VmRSS before the burst (at rest) and after it.
# With BASE_BIN, the two builds alternate round by round, each keeping its own process.
#
# Latency figures depend on what else runs: the script prints the one-minute load average and
# the CPU other processes used during each burst (% of one core).
#
# Environment (defaults in brackets):
#   BUILD_DIR [<repo>/build-bench] SKIP_BUILD [0] SERVICE_BIN [] BASE_BIN []   as in health.sh
#   SIZE [4000x3000]   picture WIDTHxHEIGHT   NOISE [12] its noise amplitude
#   CONNECTIONS [2]    upload connections     ROUNDS [4] BURST [4] IDLE [3] (seconds)
#   PROBE_INTERVAL_MS [5]
#   BENCH_NETNS [1]    0: stay in the host's network namespace (port must be free)
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
in_own_netns "$0" "$@"

SIZE=${SIZE:-4000x3000}
NOISE=${NOISE:-12}
CONNECTIONS=${CONNECTIONS:-2}
ROUNDS=${ROUNDS:-4}
BURST=${BURST:-4}
IDLE=${IDLE:-3}
PROBE_INTERVAL_MS=${PROBE_INTERVAL_MS:-5}
export PROBE_INTERVAL_MS
BASE_BIN=${BASE_BIN:-}
[[ $SIZE =~ ^[0-9]+x[0-9]+$ ]] || die "SIZE must be WIDTHxHEIGHT"
[ "$BURST" -ge 2 ] || die "BURST must be at least 2 (seconds)"

need_common_tools
build_or_check
DECODE_BENCH=$(build_decode_bench)

require_free_port "$SERVICE_PORT"
TMP=$(mktemp -d /tmp/bench-idle-uploads.XXXXXX)
PROBE_PID=
SERVICE_PID=
BASE_PID=
cleanup_on_exit PROBE_PID SERVICE_PID BASE_PID

"$DECODE_BENCH" make "$TMP/picture.png" "${SIZE%x*}" "${SIZE#*x}" "$NOISE" >/dev/null
boundary=$(write_upload_body "$TMP/picture.png" "$TMP/body")
BODY_BYTES=$(stat -c %s "$TMP/body")
log "picture $SIZE: request body of $BODY_BYTES bytes"
export DET_BODY=$TMP/body
DET_URL=http://127.0.0.1:$SERVICE_PORT/api/DET
STATUS_URL=http://127.0.0.1:$SERVICE_PORT/api/status

# minor_faults PID: minor page faults of the process so far (field 10 of /proc/PID/stat).
minor_faults() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $8 }'; }

# start WHO BIN: a fresh service on the port, checked with one upload; prints nothing.
start() {
    local who=$1 bin=$2 got pid
    "$bin" </dev/null >/dev/null 2>"$TMP/$who-stderr.log" &
    pid=$!
    if [ "$who" = base ]; then BASE_PID=$pid; else SERVICE_PID=$pid; fi
    wait_http "$STATUS_URL" "$pid"
    got=$(curl -s -o "$TMP/answer.json" -w '%{http_code}' \
        -H "Content-Type: multipart/form-data; boundary=$boundary" --data-binary "@$TMP/body" "$DET_URL")
    [ "$got" = 200 ] || die "$who: POST /api/DET answered $got: $(head -c 300 "$TMP/answer.json")"
}

# burst WHO PID ROUND: one idle spell, then one burst with the probe; appends a row.
# Rows: who round probe-p50 probe-p99 probe-max probes uploads errors faults/upload
#       cpu-ms/upload rss-rest-MiB rss-after-MiB other-CPU% load1
burst() {
    local who=$1 pid=$2 round=$3 rest faults_before faults_after ticks_before ticks_after
    local all_before all_after load secs wu ws
    sleep "$IDLE"
    rest=$(vm_kib "$pid" VmRSS)
    : >"$TMP/probe.wrk"
    wrk -t1 -c1 -d"$((BURST + 1))s" --latency -s "$BENCH_DIR/paced.lua" "$STATUS_URL" >"$TMP/probe.wrk" &
    PROBE_PID=$!
    sleep 0.5
    load=$(load1)
    faults_before=$(minor_faults "$pid")
    ticks_before=$(cpu_ticks "$pid")
    all_before=$(busy_ticks)
    local TIMEFORMAT='%R %U %S'
    { time wrk -t1 -c"$CONNECTIONS" -d"${BURST}s" -s "$BENCH_DIR/det_post.lua" "$DET_URL" \
        >"$TMP/wrk.out"; } 2>"$TMP/wrk.time"
    faults_after=$(minor_faults "$pid")
    ticks_after=$(cpu_ticks "$pid")
    all_after=$(busy_ticks)
    wait "$PROBE_PID" || true
    PROBE_PID=
    kill -0 "$pid" 2>/dev/null || die "$who died during the burst"
    read -r _ _ _ _ uploads errors _ < <(wrk_summary "$TMP/wrk.out")
    read -r pp50 _ pp99 probes perr pmax < <(wrk_summary "$TMP/probe.wrk" | awk '{ print $2, $3, $4, $5, $6, $7 }')
    read -r secs wu ws <"$TMP/wrk.time"
    awk -v w="$who" -v r="$round" -v p50="$pp50" -v p99="$pp99" -v pmax="$pmax" -v probes="$probes" \
        -v up="$uploads" -v err="$((errors + perr))" -v faults="$((faults_after - faults_before))" \
        -v ticks="$((ticks_after - ticks_before))" -v all="$((all_after - all_before))" -v hz="$CLK_TCK" \
        -v rest="$rest" -v after="$(vm_kib "$pid" VmRSS)" -v secs="$secs" -v wu="$wu" -v ws="$ws" \
        -v load1="$load" 'BEGIN {
            other = all / hz - ticks / hz - wu - ws
            if (other < 0) other = 0
            printf "%s %s %.3f %.3f %.3f %d %d %d %.0f %.1f %.1f %.1f %.0f %s\n", w, r, p50, p99, pmax,
                probes, up, err, up ? faults / up : 0, up ? 1000 * ticks / hz / up : 0, rest / 1024,
                after / 1024, 100 * other / secs, load1
        }' >>"$TMP/rows"
    tail -1 "$TMP/rows" | sed 's/^/[bench] /' >&2
}

warn_if_busy
log "$SIZE uploads on $CONNECTIONS connection(s), bursts of ${BURST}s after ${IDLE}s idle, $ROUNDS" \
    "round(s), probe every ${PROBE_INTERVAL_MS} ms"
log "service: $SERVICE_BIN${BASE_BIN:+, base: $BASE_BIN}"
: >"$TMP/rows"
WHO=(service)
[ -n "$BASE_BIN" ] && WHO+=(base)
# One process holds the port at a time: each build runs all its rounds in one process, and with
# BASE_BIN the builds alternate in blocks of rounds (service, base, base, service, ...).
half=$(((ROUNDS + 1) / 2))
for block in 1 2; do
    order=("${WHO[@]}")
    [ "$block" = 2 ] && [ ${#WHO[@]} = 2 ] && order=(base service)
    for who in "${order[@]}"; do
        bin=$SERVICE_BIN
        [ "$who" = base ] && bin=$BASE_BIN
        start "$who" "$bin"
        pid=$SERVICE_PID
        [ "$who" = base ] && pid=$BASE_PID
        first=$(((block - 1) * half + 1))
        last=$((block == 1 ? half : ROUNDS))
        for round in $(seq "$first" "$last"); do
            burst "$who" "$pid" "$round"
        done
        stop_pid "$pid"
        if [ "$who" = base ]; then BASE_PID=; else SERVICE_PID=; fi
    done
done

echo
echo "uploads after idle: $SIZE PNG ($BODY_BYTES bytes a request) on $CONNECTIONS connection(s)," \
    "bursts of ${BURST}s after ${IDLE}s idle; probe GET /api/status every ${PROBE_INTERVAL_MS} ms"
echo "service: $SERVICE_BIN${BASE_BIN:+; base: $BASE_BIN}"
echo "probe latencies in ms; faults: the service's minor page faults per upload; other: other" \
    "processes' CPU (% of one core); load: one-minute load average"
awk -v who="${WHO[*]}" "$AWK_STATS"'
    {
        rows[NR] = $0
        for (k = 3; k <= 12; k++) col[$1, k] = col[$1, k] " " $k
    }
    END {
        fmt = "%-8s %5s %9s %9s %9s %7s %7s %6s %12s %12s %9s %9s %6s %5s\n"
        printf fmt, "who", "round", "probe p50", "probe p99", "probe max", "probes", "uploads", "errors",
            "faults/upload", "ms CPU/upload", "rest MiB", "after MiB", "other", "load"
        for (i = 1; i <= NR; i++) {
            split(rows[i], f, " ")
            printf fmt, f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13] "%", f[14]
        }
        print ""
        print "medians"
        n = split(who, w, " ")
        for (i = 1; i <= n; i++) {
            printf "%-8s probe p99 %s ms (range %s), probe max %s ms, faults/upload %s, ms CPU/upload %s, rest %s MiB\n",
                w[i], median(col[w[i], 4]), range(col[w[i], 4]), median(col[w[i], 5]), median(col[w[i], 9]),
                median(col[w[i], 10]), median(col[w[i], 11])
        }
    }' "$TMP/rows"
if awk '$8 > 0 { bad = 1 } END { exit !bad }' "$TMP/rows"; then
    echo "WARNING: some requests failed (socket errors or non-2xx answers)"
fi
echo "target: probe p99 under 10 ms in every burst"
