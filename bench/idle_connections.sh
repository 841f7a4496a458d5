#!/usr/bin/env bash
# Idle connections: what an idle keep-alive connection costs in resident memory, and whether the
# memory comes back once the connections close.
# Targets: at most 1 KiB of resident memory per idle keep-alive connection; once they have
# closed and the service has been quiet a moment, resident memory within 5 MiB of where it was
# before they opened.
#
#   bench/idle_connections.sh                              # 10,000 connections, 3 rounds
#   COUNT=5000 ROUNDS=5 bench/idle_connections.sh
#   BASE_BIN=/path/to/older/binary bench/idle_connections.sh   # a second build, same rounds
#   SERVICE_BIN=/path/to/binary bench/idle_connections.sh      # that binary (nothing is built)
#
# For each build, a fresh service (standard output to /dev/null) answers a few health requests
# and rests QUIET seconds; then, ROUNDS times on the same process: COUNT connections open, each
# sends one GET /api/status and reads its answer, and stays open (bench/idle_clients.cpp). The
# script reads the service's VmRSS before they open ("rest"), once all are open and answered
# ("open"), right after they have all closed ("closed") and QUIET seconds later ("quiet").
# Per connection: (open - rest) / COUNT. Back: quiet - rest of the same round, and quiet - the
# first round's rest (memory that stays behind for good would grow from round to round).
# Memory figures do not depend on how busy the machine is.
#
# Environment (defaults in brackets):
#   BUILD_DIR [<repo>/build-bench] SKIP_BUILD [0] SERVICE_BIN [] BASE_BIN []   as in health.sh
#   COUNT [10000]  ROUNDS [3]  QUIET [3] (seconds; the worker pool's quiet spell is 1 s)
#   BENCH_NETNS [1]  0: stay in the host's network namespace (port must be free)
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
in_own_netns "$0" "$@"

COUNT=${COUNT:-10000}
ROUNDS=${ROUNDS:-3}
QUIET=${QUIET:-3}
BASE_BIN=${BASE_BIN:-}
[[ $COUNT =~ ^[0-9]+$ ]] && [ "$COUNT" -ge 100 ] || die "COUNT must be a number of at least 100"
# The service accepts at most 10,000 connections at once.
[ "$COUNT" -le 10000 ] || die "COUNT must be at most 10000 (the service's connection limit)"

need_common_tools
build_or_check

CLIENTS=$BUILD_DIR/bench/idle_clients
if [ ! -x "$CLIENTS" ] || [ "$BENCH_DIR/idle_clients.cpp" -nt "$CLIENTS" ]; then
    log "compiling $CLIENTS"
    mkdir -p "$(dirname "$CLIENTS")"
    g++ -std=c++20 -O2 -Wall -Wextra "$BENCH_DIR/idle_clients.cpp" -o "$CLIENTS" ||
        die "cannot compile idle_clients.cpp"
fi

require_free_port "$SERVICE_PORT"
TMP=$(mktemp -d /tmp/bench-idle.XXXXXX)
SERVICE_PID=
CLIENTS_PID=
cleanup_on_exit CLIENTS_PID SERVICE_PID
STATUS_URL=http://127.0.0.1:$SERVICE_PORT/api/status

# established_count: connections to the service's port still open on the service's side.
established_count() { ss -Htn state established "sport = :$SERVICE_PORT" | wc -l; }

# Rows in $TMP/rows: who round rest open closed quiet (KiB of VmRSS)
measure() {  # WHO BIN
    local who=$1 bin=$2 round rest open closed quiet line i
    ulimit -n 65536 2>/dev/null || true
    "$bin" </dev/null >/dev/null 2>"$TMP/service-stderr.log" &
    SERVICE_PID=$!
    wait_http "$STATUS_URL" "$SERVICE_PID"
    for i in 1 2 3; do curl -fs -o /dev/null "$STATUS_URL"; done
    sleep "$QUIET"
    for round in $(seq "$ROUNDS"); do
        rest=$(vm_kib "$SERVICE_PID" VmRSS)
        rm -f "$TMP/in" "$TMP/out"
        mkfifo "$TMP/in"
        "$CLIENTS" "$SERVICE_PORT" "$COUNT" <"$TMP/in" >"$TMP/out" 2>"$TMP/clients.err" &
        CLIENTS_PID=$!
        exec 7>"$TMP/in"
        for i in $(seq 600); do
            grep -q '^open' "$TMP/out" && break
            kill -0 "$CLIENTS_PID" 2>/dev/null || break
            sleep 0.1
        done
        line=$(head -1 "$TMP/out")
        [ "$line" = "open $COUNT" ] || die "$who: the clients report '$line': $(cat "$TMP/clients.err")"
        sleep 2  # a kept connection gives its read buffer back 1 s after its answer
        open=$(vm_kib "$SERVICE_PID" VmRSS)
        echo >&7
        exec 7>&-
        wait "$CLIENTS_PID" || die "$who: the clients failed: $(cat "$TMP/clients.err")"
        CLIENTS_PID=
        for i in $(seq 300); do
            [ "$(established_count)" = 0 ] && break
            sleep 0.1
        done
        closed=$(vm_kib "$SERVICE_PID" VmRSS)
        sleep "$QUIET"
        quiet=$(vm_kib "$SERVICE_PID" VmRSS)
        log "$who round $round: VmRSS rest $rest KiB, open $open, closed $closed, quiet $quiet"
        echo "$who $round $rest $open $closed $quiet" >>"$TMP/rows"
    done
    kill -0 "$SERVICE_PID" 2>/dev/null || die "$who died during the run"
    stop_pid "$SERVICE_PID"
    SERVICE_PID=
}

log "$COUNT idle keep-alive connections, $ROUNDS round(s), quiet ${QUIET}s"
log "service: $SERVICE_BIN${BASE_BIN:+, base: $BASE_BIN}"
: >"$TMP/rows"
measure service "$SERVICE_BIN"
[ -n "$BASE_BIN" ] && measure base "$BASE_BIN"

echo
echo "idle connections: $COUNT keep-alive connections after one GET /api/status each, quiet ${QUIET}s"
echo "service: $SERVICE_BIN${BASE_BIN:+; base: $BASE_BIN}"
awk -v n="$COUNT" '
    BEGIN {
        fmt = "%-8s %5s %10s %10s %10s %10s %12s %11s %14s\n"
        printf fmt, "who", "round", "rest MiB", "open MiB", "closed MiB", "quiet MiB", "KiB per conn", "back (MiB)", "vs first rest"
    }
    {
        if (!($1 in first)) first[$1] = $3
        printf fmt, $1, $2, sprintf("%.1f", $3 / 1024), sprintf("%.1f", $4 / 1024), sprintf("%.1f", $5 / 1024),
            sprintf("%.1f", $6 / 1024), sprintf("%.2f", ($4 - $3) / n), sprintf("%+.1f", ($6 - $3) / 1024),
            sprintf("%+.1f", ($6 - first[$1]) / 1024)
    }' "$TMP/rows"
echo "targets: at most 1 KiB per connection; quiet within 5 MiB of rest"
