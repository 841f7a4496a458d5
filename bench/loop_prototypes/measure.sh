#!/usr/bin/env bash
# Measures the event-loop prototypes beside the service and nginx, each alone on one core
# (SERVER_CPU, default 2; wrk on CLIENT_CPUS, default 4-5), in a network namespace of its own:
#   - system calls per request (strace -f -c over a wrk run): one kept connection, and a new
#     connection per request (Connection: close), one client at a time;
#   - CPU per request (utime + stime of the process / requests) at 64 kept connections.
# Prints a line per server. docs/decisions/event-loop.md has the figures.
#
#   bench/loop_prototypes/measure.sh [SERVICE_BIN]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [ -z "${IN_NETNS:-}" ]; then
    exec unshare -n env IN_NETNS=1 bash -c 'ip link set lo up; sysctl -qw net.ipv4.tcp_tw_reuse=1 || true; exec bash "$0" "$@"' "$0" "$@"
fi
service=${1:-$repo/build-bench/Rizariziveri_HTTP_server}
cpu=${SERVER_CPU:-2}
clients=${CLIENT_CPUS:-4-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -O2 "$here/uv_health.cpp" -o "$tmp/uv_health" -luv
g++ -std=c++20 -O2 "$here/epoll_health.cpp" -o "$tmp/epoll_health"
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log /dev/null;
events { worker_connections 2048; }
http {
    access_log off;
    client_body_temp_path $tmp/nginx;
    proxy_temp_path $tmp/nginx;
    fastcgi_temp_path $tmp/nginx;
    uwsgi_temp_path $tmp/nginx;
    scgi_temp_path $tmp/nginx;
    server {
        listen 127.0.0.1:4585;
        keepalive_requests 1000000;
        location / { return 200 '{"message":"im ok","result":"status"}\n'; }
    }
}
CONF
url=http://127.0.0.1:4585/api/status

start() {
    case $1 in
        service) taskset -c "$cpu" "$service" </dev/null >/dev/null 2>&1 & ;;
        libuv) taskset -c "$cpu" "$tmp/uv_health" 4585 & ;;
        epoll) taskset -c "$cpu" "$tmp/epoll_health" 4585 & ;;
        nginx) taskset -c "$cpu" nginx -c "$tmp/nginx/nginx.conf" & ;;
    esac
    pid=$!
    for _ in $(seq 100); do curl -s -o /dev/null "$url" && return; sleep 0.05; done
}

requests() { awk '/requests in/ { print $1 }' "$1"; }

syscalls_per_request() {  # syscalls_per_request EXTRA_WRK_ARGS...
    strace -f -c -o "$tmp/strace" -p "$pid" 2>/dev/null &
    local tracer=$!
    sleep 0.5
    taskset -c "$clients" wrk -t1 -c1 -d2s "$@" "$url" >"$tmp/wrk"
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    local calls
    calls=$(awk '/total/ { print $4 }' "$tmp/strace")
    awk -v c="$calls" -v r="$(requests "$tmp/wrk")" 'BEGIN { printf "%.2f", c / r }'
}

cpu_per_request() {
    local before after
    before=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    taskset -c "$clients" wrk -t2 -c64 -d4s "$url" >"$tmp/wrk"
    after=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    awk -v t="$((after - before))" -v r="$(requests "$tmp/wrk")" 'BEGIN { printf "%.2f", t * 10000 / r }'
}

printf '%-8s %22s %22s %18s\n' server "syscalls/req, kept" "syscalls/req, new conn" "us CPU/req at 64"
for round in 1 2 3; do
    for server in service libuv epoll nginx; do
        start "$server"
        kept=$(syscalls_per_request)
        fresh=$(syscalls_per_request -H "Connection: close")
        cpu_us=$(cpu_per_request)
        kill "$pid"; wait "$pid" 2>/dev/null || true
        printf '%-8s %22s %22s %18s\n' "$server" "$kept" "$fresh" "$cpu_us"
    done
done
