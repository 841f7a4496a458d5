#!/usr/bin/env bash
# Inference throughput: POST /api/DET with a 1280x720 PNG against the bare decoder.
# Target: service requests/s >= 0.9 x bare cv::imdecode decodes/s on the same number of threads.
#
#   bench/inference.sh
#   DURATION=30 CONNECTIONS=8 bench/inference.sh
#
# In one run it:
#   (a) decodes the PNG in a loop with cv::imdecode(IMREAD_UNCHANGED) on N threads, N = hardware
#       threads = the size of the service's worker pool (bench/decode_bench.cpp): decodes/s;
#   (b) starts the service (standard output to /dev/null) and loads POST /api/DET with wrk
#       (bench/det_post.lua, a prebuilt multipart body): requests/s, latency percentiles, and the
#       ratio service / bare decoder;
#   (c) meanwhile probes GET /api/status at a low rate (wrk -t1 -c1 paced by bench/paced.lua to one
#       request every PROBE_INTERVAL_MS on one keep-alive connection, or PROBE=curl: a curl loop,
#       one new connection per probe) and reports the probe's latency percentiles;
#   (d) reports the service's peak resident memory (VmHWM) and its resident memory (VmRSS, and the
#       anonymous part of it, RssAnon) at rest after one upload and REST seconds after the load.
#
# Environment (defaults in brackets):
#   BUILD_DIR [<repo>/build-bench] SKIP_BUILD [0]   as in health.sh
#   DURATION [20] WARMUP [3]        seconds of measurement (decoder and wrk alike) and of warm-up
#   THREADS [2] CONNECTIONS [4]     wrk -t/-c for the POST load (2 connections per worker thread
#                                   keep the pool busy while answers travel)
#   DECODE_THREADS [hardware threads]  threads of the bare decoder loop
#   WIDTH [1280] HEIGHT [720] NOISE [12]  the generated picture
#   PROBE [wrk] PROBE_INTERVAL_MS [20]    wrk | curl; the pause before each probe
#   REST [5]                        seconds between the end of the load and the VmRSS reading
#
# The machine has 2 cores, shared by wrk, the probe and the service; the bare decoder has them to
# itself. The ratio includes that asymmetry: receiving the upload, parsing the
# multipart body and answering must fit in the 10% the target leaves. wrk's own CPU use is shown.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

DURATION=${DURATION:-20}
WARMUP=${WARMUP:-3}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-4}
DECODE_THREADS=${DECODE_THREADS:-$(getconf _NPROCESSORS_ONLN)}
WIDTH=${WIDTH:-1280}
HEIGHT=${HEIGHT:-720}
NOISE=${NOISE:-12}
PROBE=${PROBE:-wrk}
PROBE_INTERVAL_MS=${PROBE_INTERVAL_MS:-20}
export PROBE_INTERVAL_MS
case $PROBE in wrk | curl) ;; *) die "PROBE must be wrk or curl" ;; esac
REST=${REST:-5}
DURATION=${DURATION%s}
WARMUP=${WARMUP%s}
[ "$DURATION" -ge 5 ] || die "DURATION must be at least 5 (seconds)"

need_common_tools
if [ ! -f /usr/include/opencv4/opencv2/imgcodecs.hpp ]; then
    log "installing the OpenCV codec headers"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libopencv-imgcodecs-dev >/dev/null 2>&1 ||
        die "apt-get install libopencv-imgcodecs-dev failed"
fi
[ "${SKIP_BUILD:-0}" = 1 ] || build_service
[ -x "$SERVICE_BIN" ] || die "no service binary at $SERVICE_BIN"

# The decoder helper: a standalone compile, rebuilt when its source changes.
DECODE_BENCH=$BUILD_DIR/bench/decode_bench
if [ ! -x "$DECODE_BENCH" ] || [ "$BENCH_DIR/decode_bench.cpp" -nt "$DECODE_BENCH" ]; then
    log "compiling $DECODE_BENCH"
    mkdir -p "$(dirname "$DECODE_BENCH")"
    g++ -std=c++20 -O2 -DNDEBUG -Wall -Wextra -isystem /usr/include/opencv4 \
        "$BENCH_DIR/decode_bench.cpp" -o "$DECODE_BENCH" \
        -lopencv_imgcodecs -lopencv_imgproc -lopencv_core -pthread ||
        die "cannot compile decode_bench.cpp"
fi

require_free_port "$SERVICE_PORT"
TMP=$(mktemp -d /tmp/bench-inference.XXXXXX)
SERVICE_PID=
PROBE_PID=
cleanup_on_exit PROBE_PID SERVICE_PID

# --- the picture and the request body -----------------------------------------------------------
"$DECODE_BENCH" make "$TMP/picture.png" "$WIDTH" "$HEIGHT" "$NOISE" >"$TMP/make.out"
PNG_BYTES=$(stat -c %s "$TMP/picture.png")
BOUNDARY=----------------bench$(date +%s%N)
{
    printf -- '--%s\r\n' "$BOUNDARY"
    printf 'Content-Disposition: form-data; name="model_id"\r\n\r\n1\r\n'
    printf -- '--%s\r\n' "$BOUNDARY"
    printf 'Content-Disposition: form-data; name="image"; filename="picture.png"\r\n'
    printf 'Content-Type: image/png\r\n\r\n'
    cat "$TMP/picture.png"
    printf -- '\r\n--%s--\r\n' "$BOUNDARY"
} >"$TMP/body.bin"
BODY_BYTES=$(stat -c %s "$TMP/body.bin")
log "picture: ${WIDTH}x${HEIGHT} PNG of $PNG_BYTES bytes, request body $BODY_BYTES bytes"

warn_if_busy

# --- (a) the bare decoder -----------------------------------------------------------------------
log "(a) bare decoder: $DECODE_THREADS thread(s), ${DURATION}s"
"$DECODE_BENCH" decode "$TMP/picture.png" "$DECODE_THREADS" 1 >/dev/null  # warm the caches
all_before=$(busy_ticks)
"$DECODE_BENCH" decode "$TMP/picture.png" "$DECODE_THREADS" "$DURATION" >"$TMP/decode.out"
all_after=$(busy_ticks)
DECODE_RATE=$(sed -n 's/.*decodes_per_s=\([0-9.]*\).*/\1/p' "$TMP/decode.out")
DECODE_MS=$(sed -n 's/.*ms_per_decode_per_thread=\([0-9.]*\).*/\1/p' "$TMP/decode.out")
DECODE_CPU_MS=$(sed -n 's/.*cpu_ms_per_decode=\([0-9.]*\).*/\1/p' "$TMP/decode.out")
DECODE_OTHER=$(awk -v t="$((all_after - all_before))" -v hz="$CLK_TCK" -v d="$DURATION" \
    -v cpu="$(sed -n 's/.*cpu_seconds=\([0-9.]*\).*/\1/p' "$TMP/decode.out")" \
    'BEGIN { o = 100 * (t / hz - cpu) / d; printf "%.0f", o < 0 ? 0 : o }')
[ -n "$DECODE_RATE" ] || die "decode_bench gave no rate: $(cat "$TMP/decode.out")"

# --- the service --------------------------------------------------------------------------------
"$SERVICE_BIN" </dev/null >/dev/null 2>"$TMP/service-stderr.log" &
SERVICE_PID=$!
wait_http "http://127.0.0.1:$SERVICE_PORT/api/status" "$SERVICE_PID"
RSS_START=$(vm_kib "$SERVICE_PID" VmRSS)
DET_URL=http://127.0.0.1:$SERVICE_PORT/api/DET
got=$(curl -s -o "$TMP/answer.json" -w '%{http_code} %{size_download}' \
    -H "Content-Type: multipart/form-data; boundary=$BOUNDARY" --data-binary "@$TMP/body.bin" "$DET_URL")
[ "$got" = "200 343" ] || die "POST /api/DET answered '$got' (expected '200 343'): $(head -c 300 "$TMP/answer.json")"
# The resting level to come back to: the first upload pages in the decoders' code and tables,
# which stay; the heap it used goes back once the service has been quiet for a second.
sleep 2
RSS_WARM=$(vm_kib "$SERVICE_PID" VmRSS)
ANON_WARM=$(vm_kib "$SERVICE_PID" RssAnon)

# --- (b) + (c) the load, and the probe beside it ------------------------------------------------
export DET_BODY=$TMP/body.bin
log "(b) warm-up: POST /api/DET ${WARMUP}s"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"${WARMUP}s" -s "$BENCH_DIR/det_post.lua" "$DET_URL" >/dev/null

probe() {  # runs from 1 s after the load starts to 1 s before it ends
    sleep 1
    local span=$((DURATION - 2)) pause
    if [ "$PROBE" = wrk ]; then
        wrk -t1 -c1 -d"${span}s" --latency -s "$BENCH_DIR/paced.lua" \
            "http://127.0.0.1:$SERVICE_PORT/api/status" >"$TMP/probe.wrk"
        return
    fi
    pause=$(awk -v ms="$PROBE_INTERVAL_MS" 'BEGIN { print ms / 1000 }')
    SECONDS=0
    while [ "$SECONDS" -lt "$span" ]; do
        curl -s -o /dev/null --max-time 10 -w '%{http_code} %{time_total}\n' \
            "http://127.0.0.1:$SERVICE_PORT/api/status" >>"$TMP/probe.txt" || echo "000 10" >>"$TMP/probe.txt"
        sleep "$pause"
    done
}

log "(b) POST /api/DET: wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s; (c) probe: $PROBE"
: >"$TMP/probe.txt"
probe &
PROBE_PID=$!
before=$(cpu_ticks "$SERVICE_PID")
all_before=$(busy_ticks)
TIMEFORMAT='%R %U %S'
{ time wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -s "$BENCH_DIR/det_post.lua" \
    "$DET_URL" >"$TMP/wrk.out"; } 2>"$TMP/wrk.time"
after=$(cpu_ticks "$SERVICE_PID")
all_after=$(busy_ticks)
wait "$PROBE_PID" || true
PROBE_PID=
read -r rps p50 p90 p99 requests errors _ < <(wrk_summary "$TMP/wrk.out")
read -r secs wrk_user wrk_sys <"$TMP/wrk.time"

if [ "$PROBE" = wrk ]; then
    read -r _ probe_p50 probe_p90 probe_p99 probe_n probe_err probe_max < <(wrk_summary "$TMP/probe.wrk")
else
    read -r probe_n probe_err probe_p50 probe_p90 probe_p99 probe_max < <(awk '
        { n++; if ($1 != "200") err++; t[n] = $2 * 1000 }
        END {
            if (!n) { print 0, 0, 0, 0, 0, 0; exit }
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
            # nearest rank
            printf "%d %d %.3f %.3f %.3f %.3f\n", n, err, t[int(0.5 * n + 0.999)], t[int(0.9 * n + 0.999)],
                t[int(0.99 * n + 0.999)], t[n]
        }' "$TMP/probe.txt")
fi

# --- (d) memory ---------------------------------------------------------------------------------
HWM=$(vm_kib "$SERVICE_PID" VmHWM)
sleep "$REST"
RSS_REST=$(vm_kib "$SERVICE_PID" VmRSS)
ANON_REST=$(vm_kib "$SERVICE_PID" RssAnon)
kill -0 "$SERVICE_PID" 2>/dev/null || die "the service died during the run"

# --- report -------------------------------------------------------------------------------------
awk -v rate="$DECODE_RATE" -v dms="$DECODE_MS" -v dthreads="$DECODE_THREADS" -v dother="$DECODE_OTHER" -v dcpu="$DECODE_CPU_MS" \
    -v rps="$rps" -v p50="$p50" -v p90="$p90" -v p99="$p99" -v req="$requests" -v err="$errors" \
    -v ticks="$((after - before))" -v all="$((all_after - all_before))" -v hz="$CLK_TCK" -v secs="$secs" \
    -v wu="$wrk_user" -v ws="$wrk_sys" -v t="$THREADS" -v c="$CONNECTIONS" -v d="$DURATION" \
    -v probe="$PROBE" -v pint="$PROBE_INTERVAL_MS" -v pn="$probe_n" -v perr="$probe_err" -v pp50="$probe_p50" -v pp90="$probe_p90" \
    -v pp99="$probe_p99" -v pmax="$probe_max" -v hwm="$HWM" -v rss0="$RSS_START" -v rss="$RSS_REST" \
    -v rssw="$RSS_WARM" -v anonw="$ANON_WARM" -v anon="$ANON_REST" \
    -v rest="$REST" -v png="$PNG_BYTES" -v body="$BODY_BYTES" -v w="$WIDTH" -v h="$HEIGHT" -v ncpu="$(nproc)" '
BEGIN {
    cpu = ticks / hz; wcpu = wu + ws
    other = all / hz - cpu - wcpu; if (other < 0) other = 0
    printf "\ninference: POST /api/DET, %dx%d PNG of %d bytes (body %d bytes), %d CPUs\n", w, h, png, body, ncpu
    printf "(a) bare cv::imdecode, %d threads, %ds: %.1f decodes/s; %.1f ms wall and %.1f ms CPU per decode; other processes %s%% of a core\n",
        dthreads, d, rate, dms, dcpu, dother
    printf "(b) service, wrk -t%d -c%d -d%ds: %.1f req/s, p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, %d requests, %d errors\n",
        t, c, d, rps, p50, p90, p99, req, err
    printf "    service CPU %.0f%% of a core, %.1f ms CPU per request; wrk CPU %.0f%%; other processes (and the probe) %.0f%%\n",
        100 * cpu / secs, req ? 1000 * cpu / req : 0, 100 * wcpu / secs, 100 * other / secs
    ratio = rate > 0 ? rps / rate : 0
    cpu_ratio = req && cpu ? dcpu / (1000 * cpu / req) : 0
    printf "    ratio service / bare decoder: %.2f (target >= 0.90); CPU per decode / service CPU per request: %.2f\n",
        ratio, cpu_ratio
    printf "(c) GET /api/status probe (%s, every %d ms) during (b): %d probes, %d failed, p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms\n",
        probe, pint, pn, perr, pp50, pp90, pp99, pmax
    printf "(d) service memory: VmRSS %.1f MiB at start, %.1f MiB at rest after one upload, VmHWM %.1f MiB (peak), VmRSS %.1f MiB %ds after the load\n",
        rss0 / 1024, rssw / 1024, hwm / 1024, rss / 1024, rest
    printf "    of which heap (RssAnon): %.1f MiB at rest after one upload, %.1f MiB %ds after the load\n",
        anonw / 1024, anon / 1024, rest
    if (err > 0 || perr > 0) print "WARNING: some requests failed"
}'
