#!/usr/bin/env bash
# Inference: POST /api/DET with PNG uploads against the bare decoder, in interleaved rounds.
# Targets: service requests/s >= 0.5 x bare cv::imdecode decodes/s for a 64x64 PNG, >= 0.9 x for
# a 1280x720 PNG, the decoder running on as many threads as the service's worker pool.
#
#   bench/inference.sh                                  # 64x64 and 1280x720, 3 rounds
#   SIZES=1280x720:4 ROUNDS=5 bench/inference.sh        # one picture size, 4 connections
#   BASE_BIN=/path/to/older/binary bench/inference.sh   # a second build, in the same rounds
#   SERVICE_BIN=/path/to/binary bench/inference.sh      # measure that binary (nothing is built)
#
# For every round and picture size it runs, one at a time and in alternating order:
#   bare   decodes the PNG in a loop with cv::imdecode(IMREAD_UNCHANGED) on N threads, N =
#          hardware threads = the size of the service's worker pool (bench/decode_bench.cpp):
#          decodes/s and CPU time per decode;
#   service (and base): a fresh service (standard output to /dev/null), one checking upload, a
#          warm-up, then wrk POSTing the multipart body (bench/det_post.lua): requests/s,
#          latency percentiles, the service's CPU time per request (/proc/PID/stat utime+stime
#          over the run divided by the requests wrk reports), its peak resident memory (VmHWM);
#          meanwhile a low-rate probe on GET /api/status (wrk -t1 -c1 paced by bench/paced.lua
#          to one request every PROBE_INTERVAL_MS on one keep-alive connection; PROBE=curl: a
#          new connection per probe; PROBE=none: no probe) reports its latency.
# It prints the medians per size, the median of the per-round ratios service / bare decoder
# (rate ratio: the target's measure; CPU ratio: CPU per decode / service CPU per request, which
# does not depend on how the cores were shared; CPU+wrk estimate: CPU per decode / (service +
# wrk CPU per request), the rate ratio the machine would give with nothing else running, since
# the service shares the cores with wrk) and, with BASE_BIN, service / base.
#
# Environment (defaults in brackets):
#   BUILD_DIR [<repo>/build-bench] SKIP_BUILD [0] SERVICE_BIN [] BASE_BIN []   as in health.sh
#   SIZES [64x64:16 1280x720:4]     WIDTHxHEIGHT:CONNECTIONS of each load
#   ROUNDS [3] DURATION [10] WARMUP [2]   rounds; seconds of each measurement and warm-up
#   THREADS [2]                     wrk -t for the POST load
#   DECODE_THREADS [hardware threads]  threads of the bare decoder loop
#   NOISE [12]                      noise amplitude of the generated pictures
#   PROBE [wrk] PROBE_INTERVAL_MS [20]    wrk | curl | none; the pause before each probe
#   REST [0]                        > 0: also read VmRSS that many seconds after each load
#   BENCH_NETNS [1]                 0: stay in the host's network namespace (port must be free)
#   CLIENT_CPUS [] SERVER_CPUS []   CPU lists for taskset, as in health.sh: the service (and the
#                                   bare decoder) on SERVER_CPUS, wrk and the probe on CLIENT_CPUS;
#                                   DECODE_THREADS then defaults to the CPUs of SERVER_CPUS
#
# The machine has 2 cores, shared by wrk, the probe and the service; the bare decoder has them to
# itself. The rate ratio includes that asymmetry: receiving the upload, parsing the multipart
# body and answering must fit in what the target leaves. As root the script runs in a network
# namespace of its own. Each row shows the one-minute load average and other processes' CPU.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
in_own_netns "$0" "$@"

SIZES=${SIZES:-64x64:16 1280x720:4}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
THREADS=${THREADS:-2}
CLIENT_CPUS=${CLIENT_CPUS:-}
SERVER_CPUS=${SERVER_CPUS:-}
if [ -n "$SERVER_CPUS" ]; then
    DECODE_THREADS=${DECODE_THREADS:-$(taskset -c "$SERVER_CPUS" nproc)}
fi
DECODE_THREADS=${DECODE_THREADS:-$(getconf _NPROCESSORS_ONLN)}
NOISE=${NOISE:-12}
PROBE=${PROBE:-wrk}
PROBE_INTERVAL_MS=${PROBE_INTERVAL_MS:-20}
export PROBE_INTERVAL_MS
case $PROBE in wrk | curl | none) ;; *) die "PROBE must be wrk, curl or none" ;; esac
REST=${REST:-0}
BASE_BIN=${BASE_BIN:-}
DURATION=${DURATION%s}
WARMUP=${WARMUP%s}
[ "$DURATION" -ge 5 ] || die "DURATION must be at least 5 (seconds)"
for size in $SIZES; do
    [[ $size =~ ^[0-9]+x[0-9]+:[0-9]+$ ]] || die "bad size '$size' in SIZES (WIDTHxHEIGHT:CONNECTIONS)"
done

SERVERS=(bare service)
[ -n "$BASE_BIN" ] && SERVERS+=(base)

need_common_tools
build_or_check
DECODE_BENCH=$(build_decode_bench)

require_free_port "$SERVICE_PORT"
TMP=$(mktemp -d /tmp/bench-inference.XXXXXX)
SERVICE_PID=
PROBE_PID=
cleanup_on_exit PROBE_PID SERVICE_PID

# --- the pictures and the request bodies --------------------------------------------------------
for size in $SIZES; do
    dims=${size%%:*}
    "$DECODE_BENCH" make "$TMP/$dims.png" "${dims%x*}" "${dims#*x}" "$NOISE" >/dev/null
    write_upload_body "$TMP/$dims.png" "$TMP/$dims.body" >"$TMP/$dims.boundary"
    log "picture $dims: PNG of $(stat -c %s "$TMP/$dims.png") bytes, request body" \
        "$(stat -c %s "$TMP/$dims.body") bytes"
done

DET_URL=http://127.0.0.1:$SERVICE_PORT/api/DET
STATUS_URL=http://127.0.0.1:$SERVICE_PORT/api/status

probe() {  # runs from 1 s after the load starts to 1 s before it ends
    sleep 1
    local span=$((DURATION - 2)) pause
    if [ "$PROBE" = wrk ]; then
        $(pin "$CLIENT_CPUS") wrk -t1 -c1 -d"${span}s" --latency -s "$BENCH_DIR/paced.lua" "$STATUS_URL" >"$TMP/probe.wrk"
        return
    fi
    pause=$(awk -v ms="$PROBE_INTERVAL_MS" 'BEGIN { print ms / 1000 }')
    SECONDS=0
    while [ "$SECONDS" -lt "$span" ]; do
        curl -s -o /dev/null --max-time 10 -w '%{http_code} %{time_total}\n' "$STATUS_URL" \
            >>"$TMP/probe.txt" || echo "000 10" >>"$TMP/probe.txt"
        sleep "$pause"
    done
}

# "n errors p50 p90 p99 max" of the probe (milliseconds), zeros without one.
probe_summary() {
    case $PROBE in
        wrk) wrk_summary "$TMP/probe.wrk" | awk '{ print $5, $6, $2, $3, $4, $7 }' ;;
        curl) awk '
            { n++; if ($1 != "200") err++; t[n] = $2 * 1000 }
            END {
                if (!n) { print 0, 0, 0, 0, 0, 0; exit }
                for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
                printf "%d %d %.3f %.3f %.3f %.3f\n", n, err + 0, t[int(0.5 * n + 0.999)], t[int(0.9 * n + 0.999)],
                    t[int(0.99 * n + 0.999)], t[n]
            }' "$TMP/probe.txt" ;;
        none) echo 0 0 0 0 0 0 ;;
    esac
}

# Rows in $TMP/rows: who size round rate cpu-ms/op p50 p99 requests errors probe-p99 probe-max
#                    VmHWM-MiB VmRSS-rest-MiB other-CPU% load1 wrk-cpu-ms/request
measure_bare() {  # DIMS
    local all_before all_after load
    $(pin "$SERVER_CPUS") "$DECODE_BENCH" decode "$TMP/$1.png" "$DECODE_THREADS" 1 >/dev/null  # warm the caches
    load=$(load1)
    all_before=$(busy_ticks)
    $(pin "$SERVER_CPUS") "$DECODE_BENCH" decode "$TMP/$1.png" "$DECODE_THREADS" "$DURATION" >"$TMP/decode.out"
    all_after=$(busy_ticks)
    awk -v s="$1" -v r="$round" -v t="$((all_after - all_before))" -v hz="$CLK_TCK" -v d="$DURATION" \
        -v load1="$load" '
        { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
        END {
            if (v["decodes_per_s"] == "") exit 1
            o = 100 * (t / hz - v["cpu_seconds"]) / d
            printf "bare %s %s %.2f %.4f 0 0 %d 0 0 0 0 0 %.0f %s 0\n", s, r, v["decodes_per_s"],
                v["cpu_ms_per_decode"], v["decodes"], o < 0 ? 0 : o, load1
        }' "$TMP/decode.out" >>"$TMP/rows" || die "decode_bench gave no rate: $(cat "$TMP/decode.out")"
}

measure_service() {  # WHO DIMS CONNECTIONS
    local who=$1 dims=$2 conns=$3 bin=$SERVICE_BIN got boundary before after all_before all_after
    local load secs wrk_user wrk_sys hwm rss=0
    [ "$who" = base ] && bin=$BASE_BIN
    boundary=$(cat "$TMP/$dims.boundary")
    $(pin "$SERVER_CPUS") "$bin" </dev/null >/dev/null 2>"$TMP/service-stderr.log" &
    SERVICE_PID=$!
    wait_http "$STATUS_URL" "$SERVICE_PID"
    got=$(curl -s -o "$TMP/answer.json" -w '%{http_code}' \
        -H "Content-Type: multipart/form-data; boundary=$boundary" --data-binary "@$TMP/$dims.body" "$DET_URL")
    [ "$got" = 200 ] || die "$who: POST /api/DET ($dims) answered $got: $(head -c 300 "$TMP/answer.json")"
    export DET_BODY=$TMP/$dims.body
    $(pin "$CLIENT_CPUS") wrk -t"$THREADS" -c"$conns" -d"${WARMUP}s" -s "$BENCH_DIR/det_post.lua" "$DET_URL" >/dev/null
    : >"$TMP/probe.txt"
    : >"$TMP/probe.wrk"
    if [ "$PROBE" != none ]; then
        probe &
        PROBE_PID=$!
    fi
    load=$(load1)
    before=$(cpu_ticks "$SERVICE_PID")
    all_before=$(busy_ticks)
    local TIMEFORMAT='%R %U %S'
    { time $(pin "$CLIENT_CPUS") wrk -t"$THREADS" -c"$conns" -d"${DURATION}s" --latency -s "$BENCH_DIR/det_post.lua" \
        "$DET_URL" >"$TMP/wrk.out"; } 2>"$TMP/wrk.time"
    after=$(cpu_ticks "$SERVICE_PID")
    all_after=$(busy_ticks)
    if [ -n "$PROBE_PID" ]; then
        wait "$PROBE_PID" || true
        PROBE_PID=
    fi
    hwm=$(vm_kib "$SERVICE_PID" VmHWM)
    if [ "$REST" -gt 0 ]; then
        sleep "$REST"
        rss=$(vm_kib "$SERVICE_PID" VmRSS)
    fi
    kill -0 "$SERVICE_PID" 2>/dev/null || die "$who died during the run"
    stop_pid "$SERVICE_PID"
    SERVICE_PID=
    cp "$TMP/wrk.out" "$TMP/wrk-$who-$dims-$round.out"
    read -r rps p50 _ p99 requests errors _ < <(wrk_summary "$TMP/wrk.out")
    read -r secs wrk_user wrk_sys <"$TMP/wrk.time"
    read -r _ probe_err _ _ probe_p99 probe_max < <(probe_summary)
    awk -v w="$who" -v s="$dims" -v r="$round" -v rps="$rps" -v p50="$p50" -v p99="$p99" \
        -v req="$requests" -v err="$((errors + probe_err))" -v pp99="$probe_p99" -v pmax="$probe_max" \
        -v hwm="$hwm" -v rss="$rss" -v ticks="$((after - before))" -v all="$((all_after - all_before))" \
        -v hz="$CLK_TCK" -v secs="$secs" -v wu="$wrk_user" -v ws="$wrk_sys" -v load1="$load" 'BEGIN {
            cpu = ticks / hz
            other = all / hz - cpu - wu - ws
            if (other < 0) other = 0
            printf "%s %s %s %.2f %.4f %.3f %.3f %d %d %.3f %.3f %.1f %.1f %.0f %s %.4f\n", w, s, r, rps,
                req ? 1000 * cpu / req : 0, p50, p99, req, err, pp99, pmax, hwm / 1024, rss / 1024,
                100 * other / secs, load1, req ? 1000 * (wu + ws) / req : 0
        }' >>"$TMP/rows"
}

warn_if_busy
log "sizes '$SIZES', $ROUNDS round(s) of ${DURATION}s (warm-up ${WARMUP}s), wrk -t$THREADS," \
    "bare decoder on $DECODE_THREADS thread(s), probe: $PROBE"
log "service: $SERVICE_BIN${BASE_BIN:+, base: $BASE_BIN}"
: >"$TMP/rows"
reversed=("${SERVERS[@]}")
for ((i = 0; i < ${#SERVERS[@]}; i++)); do reversed[i]=${SERVERS[${#SERVERS[@]} - 1 - i]}; done
for round in $(seq "$ROUNDS"); do
    for size in $SIZES; do
        dims=${size%%:*}
        if [ $((round % 2)) = 1 ]; then order=("${SERVERS[@]}"); else order=("${reversed[@]}"); fi
        for who in "${order[@]}"; do
            log "round $round, $dims: $who (load average $(load1))"
            if [ "$who" = bare ]; then
                measure_bare "$dims"
            else
                measure_service "$who" "$dims" "${size#*:}"
            fi
        done
    done
done

# --- report -------------------------------------------------------------------------------------
echo
echo "inference: POST /api/DET, $(nproc) CPUs, wrk -t$THREADS -d${DURATION}s, bare decoder on" \
    "$DECODE_THREADS thread(s), probe $PROBE every ${PROBE_INTERVAL_MS} ms"
echo "service: $SERVICE_BIN${BASE_BIN:+; base: $BASE_BIN}"
echo "rate: decodes/s (bare) or requests/s; ms CPU/op: CPU per decode (bare) or the service's CPU" \
    "per request; other: other processes' CPU (% of a core); load: one-minute load average"
awk -v servers="${SERVERS[*]}" -v sizes="$SIZES" "$AWK_STATS"'
    {
        rows[NR] = $0
        key = $1 SUBSEP $2
        for (k = 4; k <= 15; k++) col[key, k] = col[key, k] " " $k
        rate[$1, $2, $3] = $4; cpu[$1, $2, $3] = $5; wrkcpu[$1, $2, $3] = $16
        rounds[$3] = 1
    }
    END {
        fmt = "%-8s %-10s %5s %9s %10s %8s %8s %6s %9s %9s %8s %6s %5s\n"
        printf fmt, "who", "picture", "round", "rate", "ms CPU/op", "p50 ms", "p99 ms", "errors", "probe p99", "probe max", "VmHWM", "other", "load"
        for (i = 1; i <= NR; i++) {
            split(rows[i], f, " ")
            if (f[1] == "bare") printf fmt, f[1], f[2], f[3], f[4], f[5], "-", "-", "-", "-", "-", "-", f[14] "%", f[15]
            else printf fmt, f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[9], f[10], f[11], f[12] " MiB", f[14] "%", f[15]
        }
        ns = split(servers, srv, " ")
        nz = split(sizes, sz, " ")
        print ""
        print "medians (ratios: median of the per-round ratios to the bare decoder of the same round)"
        fmt = "%-10s %-8s %9s %10s %8s %9s %8s %13s %10s %9s %11s\n"
        printf fmt, "picture", "who", "rate", "ms CPU/op", "p99 ms", "probe p99", "other", "load average", "rate ratio", "CPU ratio", "CPU+wrk est"
        for (z = 1; z <= nz; z++) {
            s = sz[z]; sub(/:.*/, "", s)
            for (i = 1; i <= ns; i++) {
                name = srv[i]; key = name SUBSEP s
                if (!((key, 4) in col)) continue
                rr = ""; cr = ""; er = ""; sb = ""
                if (name != "bare") for (r in rounds) {
                    if (rate["bare", s, r] > 0) rr = rr " " rate[name, s, r] / rate["bare", s, r]
                    if (cpu[name, s, r] > 0) cr = cr " " cpu["bare", s, r] / cpu[name, s, r]
                    if (cpu[name, s, r] > 0) er = er " " cpu["bare", s, r] / (cpu[name, s, r] + wrkcpu[name, s, r])
                    if (name == "base" && cpu["base", s, r] > 0) sb = sb " " cpu["service", s, r] / cpu["base", s, r]
                }
                printf fmt, s, name, sprintf("%.1f", median(col[key, 4])), sprintf("%.3f", median(col[key, 5])),
                    name == "bare" ? "-" : sprintf("%.1f", median(col[key, 7])),
                    name == "bare" ? "-" : sprintf("%.1f", median(col[key, 10])),
                    median(col[key, 14]) "%", range(col[key, 15]),
                    name == "bare" ? "-" : sprintf("%.2f", median(rr)), name == "bare" ? "-" : sprintf("%.2f", median(cr)),
                    name == "bare" ? "-" : sprintf("%.2f", median(er))
                if (sb != "") cmp[++ncmp] = sprintf("%s service/base: CPU per request ratio %.3f (rounds:%s)", s, median(sb), sb)
            }
        }
        for (i = 1; i <= ncmp; i++) print cmp[i]
    }' "$TMP/rows"
if awk '$9 > 0 { bad = 1 } END { exit !bad }' "$TMP/rows"; then
    echo "WARNING: some requests failed (socket errors, non-2xx answers or failed probes)"
fi
echo "targets: rate ratio (threads sized to the cores) >= 0.7 for 64x64 on two cores," \
    ">= 0.65 on four, >= 0.95 for 1280x720"
