#!/usr/bin/env bash
# Health checks: GET /api/status on the service against nginx returning the same 38-byte body,
# both on loopback, with the same wrk load, in interleaved rounds.
#
#   bench/health.sh                          # MODE=cpu: CPU time per request, three loads
#   MODE=rate bench/health.sh                # requests/s, wrk -t2 -c64, nginx with 2 workers
#   BASE_BIN=/path/to/older/binary bench/health.sh    # a second build, in the same rounds
#   SERVICE_BIN=/path/to/binary bench/health.sh       # measure that binary (nothing is built)
#   STDOUT=both ROUNDS=5 bench/health.sh
#
# MODE=cpu (the default) measures what each server spends per request: user+system CPU time of
# the server's processes (/proc/PID/stat) over a wrk run, divided by the requests wrk reports.
# That figure does not depend on how the scheduler shares the 2 cores between client and
# server, nor much on other people's work on the machine, unlike requests/s (which swing by a
# factor of two from run to run even for nginx against itself). Loads (SCENARIOS):
#   keepalive:64     wrk -t1 -c64, keep-alive connections
#   close:64         wrk -t1 -c64 -H 'Connection: close': a new connection per request
#   keepalive:1024   wrk -t1 -c1024, for the latency percentiles under many connections
# against one nginx worker. It prints, per load, the medians of each server's CPU per request,
# of p99, and of the per-round ratios service / nginx (and service / base).
#
# MODE=rate is the older comparison of requests/s (wrk -t2, nginx "worker_processes auto").
#
# Environment (defaults in brackets; MODE=cpu / MODE=rate where they differ):
#   BUILD_DIR [<repo>/build-bench]  Release build directory of the service
#   SKIP_BUILD [0]                  1: use the binary already in BUILD_DIR
#   SERVICE_BIN []                  a service binary to measure instead of building one
#   BASE_BIN []                     a second service binary (e.g. an older main) measured in the
#                                   same rounds, interleaved with the others
#   SCENARIOS [keepalive:64 close:64 keepalive:1024 / keepalive:$CONNECTIONS]
#   THREADS [1 / 2]                 wrk -t
#   CONNECTIONS [64]                connections of MODE=rate's single load
#   NGINX_WORKERS [1 / auto]        nginx worker_processes
#   DURATION [10s] WARMUP [2s]      wrk -d of the measurement and of the warm-up before it
#   ROUNDS [3]                      measurements per server and load, interleaved
#   STDOUT [null]                   null | file | both: where the service's trace goes
#   CLIENT_CPUS [] SERVER_CPUS []   CPU lists for taskset, e.g. CLIENT_CPUS=0 SERVER_CPUS=1
#   BENCH_NETNS [1]                 0: stay in the host's network namespace (ports must be free)
#
# As root the script re-runs itself in a network namespace of its own (private loopback), so
# the ports 4585 and 4586 need not be free. Both servers are treated alike: one under load at a
# time, the same CPU sets, wrk parameters and warm-up, the order alternating between rounds;
# every service measurement starts a fresh process. Each row also shows the one-minute load
# average and the CPU other processes used during the run ("other CPU"): trust rows where that
# is low, and prefer the CPU-per-request ratios, which survive load better than rates.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
in_own_netns "$0" "$@"

MODE=${MODE:-cpu}
case $MODE in
    cpu)
        SCENARIOS=${SCENARIOS:-keepalive:64 close:64 keepalive:1024}
        THREADS=${THREADS:-1}
        NGINX_WORKERS=${NGINX_WORKERS:-1}
        ;;
    rate)
        CONNECTIONS=${CONNECTIONS:-64}
        SCENARIOS=${SCENARIOS:-keepalive:$CONNECTIONS}
        THREADS=${THREADS:-2}
        NGINX_WORKERS=${NGINX_WORKERS:-auto}
        ;;
    *) die "MODE must be cpu or rate" ;;
esac
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
ROUNDS=${ROUNDS:-3}
STDOUT=${STDOUT:-null}
CLIENT_CPUS=${CLIENT_CPUS:-}
SERVER_CPUS=${SERVER_CPUS:-}
BASE_BIN=${BASE_BIN:-}
NGINX_PORT=4586
BODY='{"message":"im ok","result":"status"}'

case $STDOUT in
    null) CONFIGS=(null) ;;
    file) CONFIGS=(file) ;;
    both) CONFIGS=(null file) ;;
    *) die "STDOUT must be null, file or both" ;;
esac
for scenario in $SCENARIOS; do
    [[ $scenario =~ ^(keepalive|close):[0-9]+$ ]] ||
        die "bad load '$scenario' in SCENARIOS (keepalive:N or close:N)"
done

# The servers under test: nginx, then "service" (and "base") per stdout configuration.
SERVERS=(nginx)
for config in "${CONFIGS[@]}"; do
    suffix=; [ "$config" = file ] && suffix=-file
    SERVERS+=("service$suffix")
    [ -n "$BASE_BIN" ] && SERVERS+=("base$suffix")
done
binary_of() { case $1 in base*) echo "$BASE_BIN" ;; *) echo "$SERVICE_BIN" ;; esac; }
stdout_of() { case $1 in *-file) echo file ;; *) echo null ;; esac; }

need_common_tools
need nginx nginx-light
build_or_check
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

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
worker_processes $NGINX_WORKERS;
worker_rlimit_nofile 65536;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log warn;
events { worker_connections 8192; }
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
        listen 127.0.0.1:$NGINX_PORT backlog=4096;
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
start_service() {  # SERVER-NAME
    local out=/dev/null
    [ "$(stdout_of "$1")" = file ] && out=$TMP/service-stdout.log && : >"$out"
    $(pin "$SERVER_CPUS") "$(binary_of "$1")" </dev/null >"$out" 2>"$TMP/service-stderr.log" &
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
for who in "${SERVERS[@]:1}"; do
    start_service "$who"
    check_body "$SERVICE_PORT" "$who"
    stop_service
done

# --- measurements -------------------------------------------------------------------------------
# measure NAME SCENARIO PORT PIDS...: warm-up, then one wrk run; appends a row to $TMP/rows:
# name load round req/s p50 p90 p99 requests errors srv-CPU% srv-us/req wrk-CPU% other-CPU% load1
measure() {
    local name=$1 scenario=$2 port=$3
    shift 3
    local url="http://127.0.0.1:$port/api/status" kind=${scenario%%:*} conns=${scenario#*:}
    local before after all_before all_after secs wrk_user wrk_sys load_before
    local -a args=(-t"$THREADS" -c"$conns")
    [ "$kind" = close ] && args+=(-H 'Connection: close')
    $(pin "$CLIENT_CPUS") wrk "${args[@]}" -d"$WARMUP" "$url" >/dev/null
    log_before=$(stat -c %s "$TMP/service-stdout.log" 2>/dev/null || echo 0)
    load_before=$(load1)
    before=$(cpu_ticks "$@")
    all_before=$(busy_ticks)
    local TIMEFORMAT='%R %U %S'
    { time $(pin "$CLIENT_CPUS") wrk "${args[@]}" -d"$DURATION" --latency "$url" \
        >"$TMP/wrk.out"; } 2>"$TMP/wrk.time"
    after=$(cpu_ticks "$@")
    all_after=$(busy_ticks)
    log_after=$(stat -c %s "$TMP/service-stdout.log" 2>/dev/null || echo 0)
    cp "$TMP/wrk.out" "$TMP/wrk-$name-$scenario-$round.out"
    read -r rps p50 p90 p99 requests errors _ < <(wrk_summary "$TMP/wrk.out")
    read -r secs wrk_user wrk_sys <"$TMP/wrk.time"
    awk -v n="$name" -v s="$scenario" -v r="$round" -v rps="$rps" -v p50="$p50" -v p90="$p90" \
        -v p99="$p99" -v req="$requests" -v err="$errors" -v ticks="$((after - before))" \
        -v hz="$CLK_TCK" -v secs="$secs" -v wu="$wrk_user" -v ws="$wrk_sys" \
        -v all="$((all_after - all_before))" -v load1="$load_before" 'BEGIN {
            cpu = ticks / hz
            other = all / hz - cpu - wu - ws
            if (other < 0) other = 0
            printf "%s %s %s %.1f %.3f %.3f %.3f %d %d %.0f %.2f %.0f %.0f %s\n", n, s, r, rps, p50, p90,
                p99, req, err, 100 * cpu / secs, req ? 1e6 * cpu / req : 0, 100 * (wu + ws) / secs,
                100 * other / secs, load1
        }' >>"$TMP/rows"
}

warn_if_busy
log "mode $MODE: loads '$SCENARIOS', wrk -t$THREADS -d$DURATION --latency (warm-up $WARMUP)," \
    "$ROUNDS round(s), servers: ${SERVERS[*]}, nginx workers: $NGINX_WORKERS," \
    "client CPUs: ${CLIENT_CPUS:-any}, server CPUs: ${SERVER_CPUS:-any}"
log "service: $SERVICE_BIN${BASE_BIN:+, base: $BASE_BIN}"
: >"$TMP/rows"
LOG_BYTES=0
LOG_REQUESTS=0
reversed=("${SERVERS[@]}")
for ((i = 0; i < ${#SERVERS[@]}; i++)); do reversed[i]=${SERVERS[${#SERVERS[@]} - 1 - i]}; done
for round in $(seq "$ROUNDS"); do
    for scenario in $SCENARIOS; do
        # Alternate the order, so that no server always runs first.
        if [ $((round % 2)) = 1 ]; then order=("${SERVERS[@]}"); else order=("${reversed[@]}"); fi
        for who in "${order[@]}"; do
            log "round $round, $scenario: $who (load average $(load1))"
            if [ "$who" = nginx ]; then
                measure nginx "$scenario" "$NGINX_PORT" $(nginx_pids)
                continue
            fi
            start_service "$who"
            measure "$who" "$scenario" "$SERVICE_PORT" "$SERVICE_PID"
            if [ "$(stdout_of "$who")" = file ]; then
                LOG_BYTES=$((LOG_BYTES + log_after - log_before))
                LOG_REQUESTS=$((LOG_REQUESTS + $(awk '/requests in/ {print $1}' "$TMP/wrk.out")))
            fi
            stop_service
        done
    done
done

# --- report -------------------------------------------------------------------------------------
echo
echo "health ($MODE): GET /api/status, wrk -t$THREADS -d$DURATION --latency, $(nproc) CPUs," \
    "nginx workers: $NGINX_WORKERS, client CPUs: ${CLIENT_CPUS:-any}, server CPUs: ${SERVER_CPUS:-any}"
echo "service: $SERVICE_BIN${BASE_BIN:+; base: $BASE_BIN}"
echo "CPU columns: % of one core during the run (server, wrk, and unrelated processes); us/req:" \
    "server CPU time per request; load: one-minute load average at the start of the run"
awk -v servers="${SERVERS[*]}" -v scenarios="$SCENARIOS" -v mode="$MODE" "$AWK_STATS"'
    {
        rows[NR] = $0
        key = $1 SUBSEP $2
        for (k = 4; k <= 14; k++) col[key, k] = col[key, k] " " $k
        val[$1, $2, $3, "rps"] = $4; val[$1, $2, $3, "us"] = $11
        rounds[$3] = 1
    }
    END {
        fmt = "%-12s %-15s %5s %9s %7s %7s %8s %6s %7s %8s %7s %7s %5s\n"
        printf fmt, "server", "load", "round", "req/s", "p50 ms", "p90 ms", "p99 ms", "errors", "srv CPU", "us/req", "wrk CPU", "other", "load"
        for (i = 1; i <= NR; i++) {
            split(rows[i], f, " ")
            printf fmt, f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[9], f[10] "%", f[11], f[12] "%", f[13] "%", f[14]
        }
        ns = split(servers, srv, " ")
        nl = split(scenarios, loads, " ")
        print ""
        print "medians (ratios: median of the per-round ratios of the same round and load)"
        fmt = "%-15s %-12s %9s %8s %8s %11s %13s %12s %8s %11s\n"
        printf fmt, "load", "server", "req/s", "us/req", "p99 ms", "other CPU", "load average", "us/req ratio", "p99 ratio", "req/s ratio"
        for (l = 1; l <= nl; l++) {
            s = loads[l]
            for (i = 1; i <= ns; i++) {
                name = srv[i]; key = name SUBSEP s
                if (!((key, 4) in col)) continue
                p99[name] = median(col[key, 7])
                usr = ""; rpr = ""; p99r = "-"
                if (name != "nginx") {
                    for (r in rounds) if (val["nginx", s, r, "us"] > 0) {
                        usr = usr " " val[name, s, r, "us"] / val["nginx", s, r, "us"]
                        rpr = rpr " " val[name, s, r, "rps"] / val["nginx", s, r, "rps"]
                    }
                    if (p99["nginx"] > 0) p99r = sprintf("%.2f", p99[name] / p99["nginx"])
                    us_ratio[name, s] = median(usr)
                }
                printf fmt, s, name, sprintf("%.0f", median(col[key, 4])), sprintf("%.2f", median(col[key, 11])),
                    sprintf("%.2f", p99[name]), median(col[key, 13]) "%", range(col[key, 14]),
                    name == "nginx" ? "-" : sprintf("%.2f", median(usr)), p99r,
                    name == "nginx" ? "-" : sprintf("%.2f", median(rpr))
                # service / base of the same stdout configuration, round by round
                if (name ~ /^base/) {
                    other = name; sub(/^base/, "service", other)
                    sb = ""
                    for (r in rounds) if (val[name, s, r, "us"] > 0) sb = sb " " val[other, s, r, "us"] / val[name, s, r, "us"]
                    if (sb != "") cmp[++ncmp] = sprintf("%s %s/%s: CPU per request ratio %.3f (rounds:%s)", s, other, name, median(sb), sb)
                }
            }
        }
        for (i = 1; i <= ncmp; i++) print cmp[i]
    }' "$TMP/rows" | tee "$TMP/table"
if [ "$LOG_REQUESTS" -gt 0 ]; then
    echo "service trace with stdout -> file: $((LOG_BYTES / LOG_REQUESTS)) bytes per request"
fi
if awk '$9 > 0 { bad = 1 } END { exit !bad }' "$TMP/rows"; then
    echo "WARNING: some requests failed (socket errors or non-2xx answers): see the errors column"
fi
if [ "$MODE" = cpu ]; then
    echo "targets: keep-alive CPU per request <= 1.0 x nginx at 64 and 1,024 connections," \
        "<= 1.05 x at one; a new connection per request <= 1.2 x; p99 <= 1.2 x nginx's at 64" \
        "and 1,024 connections"
else
    echo "target: service >= 0.70 x nginx req/s"
fi
