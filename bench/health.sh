#!/usr/bin/env bash
# Health-check throughput: GET /api/status on the service against nginx returning the same
# 38-byte body, both on loopback, with the same wrk load. Target: service >= 0.7 x nginx req/s.
#
#   bench/health.sh                      # service stdout -> /dev/null
#   STDOUT=file bench/health.sh          # service stdout -> a file under /tmp
#   STDOUT=both ROUNDS=5 bench/health.sh
#
# Environment (defaults in brackets):
#   BUILD_DIR [<repo>/build-bench]  Release build directory of the service
#   SKIP_BUILD [0]                  1: use the binary already in BUILD_DIR
#   THREADS [2] CONNECTIONS [64] DURATION [10s] WARMUP [2s]   wrk -t/-c/-d, same for both servers
#   ROUNDS [3]                      measurements per server, interleaved; medians are summarised
#   STDOUT [null]                   null | file | both: where the service's trace goes
#   CLIENT_CPUS [] SERVER_CPUS []   CPU lists for taskset, e.g. CLIENT_CPUS=0 SERVER_CPUS=1;
#                                   empty: no pinning
#
# The machine this was written on has only 2 cores, shared by wrk and the server under test, so
# neither server ever gets the whole machine: the client costs about as much CPU as the server.
# To keep the comparison fair, both servers are treated identically: only one of them is under
# load at any time (the other is idle), both get the same CPU set (SERVER_CPUS) and run their
# default number of threads for that machine (nginx "worker_processes auto" = 2 workers, the
# service 2 I/O threads + 2 workers), wrk gets the same CPU set (CLIENT_CPUS), parameters and
# warm-up against each, and the rounds alternate between them. The table also gives the CPU time
# each server spends per request, which does not depend on how the scheduler shares the cores.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
ROUNDS=${ROUNDS:-3}
STDOUT=${STDOUT:-null}
CLIENT_CPUS=${CLIENT_CPUS:-}
SERVER_CPUS=${SERVER_CPUS:-}
NGINX_PORT=4586
BODY='{"message":"im ok","result":"status"}'

case $STDOUT in
    null) CONFIGS=(null) ;;
    file) CONFIGS=(file) ;;
    both) CONFIGS=(null file) ;;
    *) die "STDOUT must be null, file or both" ;;
esac

need_common_tools
need nginx nginx-light
[ "${SKIP_BUILD:-0}" = 1 ] || build_service
[ -x "$SERVICE_BIN" ] || die "no service binary at $SERVICE_BIN"

require_free_port "$SERVICE_PORT"
require_free_port "$NGINX_PORT"

TMP=$(mktemp -d /tmp/bench-health.XXXXXX)
NGINX_PID=
SERVICE_PID=
cleanup_on_exit SERVICE_PID NGINX_PID

# --- nginx ------------------------------------------------------------------------------------
mkdir -p "$TMP/nginx"
cat >"$TMP/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    # The service never closes a keep-alive connection on its own; nginx would after 1000 requests.
    keepalive_requests 1000000000;
    client_body_temp_path $TMP/nginx/body;
    proxy_temp_path $TMP/nginx/proxy;
    fastcgi_temp_path $TMP/nginx/fastcgi;
    uwsgi_temp_path $TMP/nginx/uwsgi;
    scgi_temp_path $TMP/nginx/scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location = /api/status {
            default_type application/json;
            return 200 '$BODY\n';
        }
    }
}
EOF
$(pin "$SERVER_CPUS") nginx -p "$TMP/nginx" -e "$TMP/nginx/error.log" -c "$TMP/nginx/nginx.conf" \
    </dev/null >"$TMP/nginx/stdout" 2>&1 &
NGINX_PID=$!
wait_http "http://127.0.0.1:$NGINX_PORT/api/status" "$NGINX_PID"
nginx_pids() { echo "$NGINX_PID" $(ps -o pid= --ppid "$NGINX_PID"); }

# --- the service --------------------------------------------------------------------------------
start_service() {  # CONFIG: null | file
    local out=/dev/null
    [ "$1" = file ] && out=$TMP/service-stdout.log && : >"$out"
    $(pin "$SERVER_CPUS") "$SERVICE_BIN" </dev/null >"$out" 2>"$TMP/service-stderr.log" &
    SERVICE_PID=$!
    wait_http "http://127.0.0.1:$SERVICE_PORT/api/status" "$SERVICE_PID"
}
stop_service() {
    stop_pid "$SERVICE_PID"
    SERVICE_PID=
}

# Both must answer the same bytes, or the comparison means nothing.
check_body() {  # PORT NAME
    local got
    got=$(curl -fs -o "$TMP/body" -w '%{http_code} %{size_download} %{content_type}' \
        "http://127.0.0.1:$1/api/status")
    [ "$got" = "200 38 application/json" ] || die "$2 answered '$got', not '200 38 application/json'"
    [ "$(cat "$TMP/body")" = "$BODY" ] || die "$2 answered another body: $(cat "$TMP/body")"
}
check_body "$NGINX_PORT" nginx
start_service "${CONFIGS[0]}"
check_body "$SERVICE_PORT" service
stop_service

# --- measurements -------------------------------------------------------------------------------
# measure NAME PORT PIDS...: warm-up, then one wrk run; appends a row to $TMP/rows.
measure() {
    local name=$1 port=$2
    shift 2
    local url="http://127.0.0.1:$port/api/status" before after all_before all_after secs
    $(pin "$CLIENT_CPUS") wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" "$url" >/dev/null
    log_before=$(stat -c %s "$TMP/service-stdout.log" 2>/dev/null || echo 0)
    before=$(cpu_ticks "$@")
    all_before=$(busy_ticks)
    local TIMEFORMAT='%R %U %S'
    { time $(pin "$CLIENT_CPUS") wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$url" \
        >"$TMP/wrk.out"; } 2>"$TMP/wrk.time"
    after=$(cpu_ticks "$@")
    all_after=$(busy_ticks)
    log_after=$(stat -c %s "$TMP/service-stdout.log" 2>/dev/null || echo 0)
    cp "$TMP/wrk.out" "$TMP/wrk-$name-$round.out"
    read -r rps p50 p90 p99 requests errors _ < <(wrk_summary "$TMP/wrk.out")
    read -r secs wrk_user wrk_sys <"$TMP/wrk.time"
    awk -v n="$name" -v r="$round" -v rps="$rps" -v p50="$p50" -v p90="$p90" -v p99="$p99" \
        -v req="$requests" -v err="$errors" -v ticks="$((after - before))" -v hz="$CLK_TCK" \
        -v secs="$secs" -v wu="$wrk_user" -v ws="$wrk_sys" -v all="$((all_after - all_before))" 'BEGIN {
            cpu = ticks / hz
            other = all / hz - cpu - wu - ws
            if (other < 0) other = 0
            printf "%s %s %.1f %.3f %.3f %.3f %d %.0f %.1f %.0f %.0f\n", n, r, rps, p50, p90, p99, err,
                100 * cpu / secs, req ? 1e6 * cpu / req : 0, 100 * (wu + ws) / secs, 100 * other / secs
        }' >>"$TMP/rows"
}

warn_if_busy
log "wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency (warm-up $WARMUP), $ROUNDS round(s)," \
    "client CPUs: ${CLIENT_CPUS:-any}, server CPUs: ${SERVER_CPUS:-any}"
: >"$TMP/rows"
LOG_BYTES=0
LOG_REQUESTS=0
for round in $(seq "$ROUNDS"); do
    # Alternate the order, so that neither server always runs first.
    if [ $((round % 2)) = 1 ]; then order="nginx ${CONFIGS[*]}"; else order="${CONFIGS[*]} nginx"; fi
    for who in $order; do
        if [ "$who" = nginx ]; then
            log "round $round: nginx"
            measure nginx "$NGINX_PORT" $(nginx_pids)
        else
            log "round $round: service, stdout -> $who"
            start_service "$who"
            measure "service($who)" "$SERVICE_PORT" "$SERVICE_PID"
            if [ "$who" = file ]; then
                LOG_BYTES=$((LOG_BYTES + log_after - log_before))
                LOG_REQUESTS=$((LOG_REQUESTS + $(awk '/requests in/ {print $1}' "$TMP/wrk.out")))
            fi
            stop_service
        fi
    done
done

# --- report -------------------------------------------------------------------------------------
echo
echo "health: GET /api/status, wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency, $(nproc) CPUs," \
    "client CPUs: ${CLIENT_CPUS:-any}, server CPUs: ${SERVER_CPUS:-any}"
echo "CPU columns: % of one core during the run (server, wrk, and unrelated processes);" \
    "srv us/req: server CPU time per request"
awk -v configs="nginx ${CONFIGS[*]/#/service(}" '
    function median(list, n,    i, j, t, a) {
        split(list, a, " ")
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
        name = $1; rows[NR] = $0; n[name]++
        for (k = 3; k <= 11; k++) col[name, k] = col[name, k] " " $k
        if (name == "nginx") ng[$2] = $3
    }
    END {
        fmt = "%-15s %5s %9s %7s %7s %7s %6s %7s %10s %7s %9s %11s\n"
        printf fmt, "server", "round", "req/s", "p50 ms", "p90 ms", "p99 ms", "errors", "srv CPU", "srv us/req", "wrk CPU", "other CPU", "ratio/nginx"
        for (i = 1; i <= NR; i++) {
            split(rows[i], f, " ")
            ratio = (f[1] != "nginx" && ng[f[2]] > 0) ? sprintf("%.2f", f[3] / ng[f[2]]) : "-"
            printf fmt, f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8] "%", f[9], f[10] "%", f[11] "%", ratio
        }
        print ""
        printf fmt, "median", "", "req/s", "p50 ms", "p90 ms", "p99 ms", "errors", "srv CPU", "srv us/req", "wrk CPU", "other CPU", "ratio/nginx"
        m = n["nginx"]; nrps = median(col["nginx", 3], m)
        ncfg = split(configs, names, " ")
        for (c = 1; c <= ncfg; c++) {
            name = names[c]; if (name != "nginx") name = name ")"
            if (!n[name]) continue
            m = n[name]
            rps = median(col[name, 3], m)
            ratio = name == "nginx" ? "-" : sprintf("%.2f", rps / nrps)
            printf fmt, name, "", sprintf("%.1f", rps), sprintf("%.3f", median(col[name, 4], m)),
                sprintf("%.3f", median(col[name, 5], m)), sprintf("%.3f", median(col[name, 6], m)),
                median(col[name, 7], m), median(col[name, 8], m) "%", sprintf("%.1f", median(col[name, 9], m)),
                median(col[name, 10], m) "%", median(col[name, 11], m) "%", ratio
        }
    }' "$TMP/rows" | tee "$TMP/table"
if [ "$LOG_REQUESTS" -gt 0 ]; then
    echo "service trace with stdout -> file: $((LOG_BYTES / LOG_REQUESTS)) bytes per request"
fi
if awk '$7 > 0 { bad = 1 } END { exit !bad }' "$TMP/rows"; then
    echo "WARNING: some requests failed (socket errors or non-2xx answers): see the errors column"
fi
echo "target: service >= 0.70 x nginx req/s"
