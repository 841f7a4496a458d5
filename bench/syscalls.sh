#!/usr/bin/env bash
# System calls the service makes per request, counted by strace: a figure that does not move
# with the machine's load, unlike times. Each request is one curl: a new connection with
# `Connection: close` (MODE=close, the default), or all requests on one kept connection
# (MODE=keepalive). The calls of a run without requests (start-up and stop) are subtracted.
#
#   bench/syscalls.sh                                 # builds build-bench/ (Release) first
#   SERVICE_BIN=/path/to/binary MODE=keepalive REQUESTS=500 bench/syscalls.sh
#
# Prints one line per system call, calls per request, and their sum. Calls of the console
# writer and of epoll waits depend on how the requests are paced (one curl at a time here), so
# compare the connection's own calls (accept, recvfrom, sendmsg, shutdown, close, ...) first.
# As root it runs in a network namespace of its own, so port 4585 need not be free.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
in_own_netns "$0" "$@"

MODE=${MODE:-close}
REQUESTS=${REQUESTS:-300}
case $MODE in close | keepalive) ;; *) die "MODE is close or keepalive" ;; esac
need strace strace
need curl curl
build_or_check
require_free_port "$SERVICE_PORT"

url=http://127.0.0.1:$SERVICE_PORT/api/status
# Counts of one run of COUNT requests into FILE: "name calls" lines.
run() {
    local count=$1 out=$2 pid
    strace -f -c -o "$out" "$SERVICE_BIN" >/dev/null 2>&1 &
    pid=$!
    wait_http "$url" "$pid"
    if ((count > 0)); then
        if [ "$MODE" = close ]; then
            for _ in $(seq "$count"); do curl -fs -o /dev/null -H 'Connection: close' "$url"; done
        else
            local urls=()
            for _ in $(seq "$count"); do urls+=("$url"); done
            curl -fs -o /dev/null "${urls[@]}"
        fi
    fi
    # The service itself is interrupted (strace would only let go of it) and stops cleanly.
    kill -INT "$(pgrep -P "$pid")"
    wait "$pid" || true
}
base=$(mktemp) loaded=$(mktemp)
trap 'rm -f "$base" "$loaded"' EXIT
run 1 "$base"
run $((REQUESTS + 1)) "$loaded"
calls() { awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { print $NF, $4 }' "$1" | sort; }
log "$MODE: system calls per request over $REQUESTS requests ($SERVICE_BIN)"
join -a2 -e0 -o 0,1.2,2.2 <(calls "$base") <(calls "$loaded") |
    awk -v n="$REQUESTS" '{ d = ($3 - $2) / n; if (d >= 0.005) { printf "%-16s %6.2f\n", $1, d; t += d } }
                          END { printf "%-16s %6.2f\n", "all", t }' |
    sort -k2 -nr
