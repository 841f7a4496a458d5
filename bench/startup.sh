#!/usr/bin/env bash
# Start-up: from a process's start to its first answer of GET /, for the service and for one
# nginx worker serving a fixed answer, in interleaved rounds on one core (CPUS, default 2), a
# fresh process each time. Prints the median, p90, minimum and maximum of each, and the
# service's resident memory at rest and its wake-ups over 20 s idle (voluntary context
# switches of all its threads).
#
#   bench/startup.sh                          # the service built from this tree, 20 rounds
#   ROUNDS=40 SERVICE_BIN=/path/to/binary bench/startup.sh
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/common.sh
source "$BENCH_DIR/common.sh"
in_own_netns "$0" "$@"

ROUNDS=${ROUNDS:-20}
CPUS=${CPUS:-2}
IDLE=${IDLE:-20}
need_common_tools
need nginx nginx
build_or_check
[ -n "${BENCH_IN_NETNS:-}" ] || require_free_port "$SERVICE_PORT"

TMP=$(mktemp -d /tmp/bench-startup.XXXXXX)
SERVICE_PID=
cleanup_on_exit SERVICE_PID

PROBE=$BUILD_DIR/bench/first_answer
mkdir -p "$BUILD_DIR/bench"
g++ -std=c++20 -O2 -Wall -Wextra "$BENCH_DIR/first_answer.cpp" -o "$PROBE"

mkdir -p "$TMP/nginx"
cat >"$TMP/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $TMP/nginx/nginx.pid;
error_log /dev/null;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $TMP/nginx;
    proxy_temp_path $TMP/nginx;
    fastcgi_temp_path $TMP/nginx;
    uwsgi_temp_path $TMP/nginx;
    scgi_temp_path $TMP/nginx;
    server {
        listen 127.0.0.1:$SERVICE_PORT;
        location / { return 200 '{"message":"im ok","result":"status"}\n'; }
    }
}
CONF

: >"$TMP/service"
: >"$TMP/nginx.ms"
for round in $(seq "$ROUNDS"); do
    taskset -c "$CPUS" "$PROBE" "$SERVICE_PORT" "$SERVICE_BIN" >>"$TMP/service"
    taskset -c "$CPUS" "$PROBE" "$SERVICE_PORT" nginx -c "$TMP/nginx/nginx.conf" >>"$TMP/nginx.ms"
done

summary() {
    sort -n "$1" | awk '{ v[NR] = $1 } END {
        printf "median %.1f ms  p90 %.1f ms  min %.1f  max %.1f  (%d rounds)\n",
            v[int((NR - 1) * 0.5) + 1], v[int((NR - 1) * 0.9) + 1], v[1], v[NR], NR }'
}
printf '%-10s %s\n' service "$(summary "$TMP/service")" nginx "$(summary "$TMP/nginx.ms")"

# At rest: resident memory a few seconds after start, and wake-ups over IDLE seconds.
taskset -c "$CPUS" "$SERVICE_BIN" </dev/null >/dev/null 2>&1 &
SERVICE_PID=$!
wait_http "http://127.0.0.1:$SERVICE_PORT/api/status" "$SERVICE_PID"
sleep 2
switches() {
    local total=0 n
    for task in /proc/"$SERVICE_PID"/task/*; do
        n=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status")
        total=$((total + n))
    done
    echo "$total"
}
before=$(switches)
sleep "$IDLE"
after=$(switches)
printf '%-10s %s MiB resident at rest, %s wake-ups in %s s idle\n' service \
    "$(($(vm_kib "$SERVICE_PID" VmRSS) / 1024))" "$((after - before))" "$IDLE"
