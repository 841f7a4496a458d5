#!/usr/bin/env bash
# Decode bombs against the service: for each file of `decode_bombs make` (small uploads that
# claim or unfold into huge pictures, and two large ordinary pictures), a fresh service process
# takes one warm-up upload and then the file; the script reports the answer, the time it took,
# and how far the upload raised the service's peak resident memory (VmHWM after the upload
# minus VmRSS before it), against the 320 MiB that any bomb may cost. It also counts OpenCV's
# temporary files appearing in /tmp.
#
# Runs in a network namespace and a mount namespace of its own (a private /tmp on tmpfs) when it
# can, so that it neither needs port 4585 free nor sees other people's files.
#
#   bench/decode_bombs.sh                         # the service built from this tree
#   SERVICE_BIN=/path/to/other/binary bench/decode_bombs.sh   # another build, for comparison
#   SKIP_BUILD=1 bench/decode_bombs.sh            # reuse $BUILD_DIR's binary
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ -z "${DECODE_BOMBS_INSIDE:-}" ] && [ "$(id -u)" = 0 ] &&
    unshare -n -m true 2>/dev/null; then
    exec unshare -n -m env DECODE_BOMBS_INSIDE=1 bash -c '
        ip link set lo up &&
        mount --make-rprivate / &&
        mount -t tmpfs -o mode=1777 tmpfs /tmp &&
        exec bash "$0" "$@"' "$0" "$@"
fi

OTHER_BIN=${SERVICE_BIN:-}
# shellcheck source=bench/common.sh
source "$BENCH_DIR/common.sh"
[ -n "$OTHER_BIN" ] && SERVICE_BIN=$OTHER_BIN
PEAK_LIMIT_MIB=${PEAK_LIMIT_MIB:-320}
UPLOAD_TIMEOUT=${UPLOAD_TIMEOUT:-120}

need curl curl
need g++ g++
[ -n "$OTHER_BIN" ] || [ -n "${SKIP_BUILD:-}" ] || { need cmake cmake; build_service; }
[ -x "$SERVICE_BIN" ] || die "no service binary at $SERVICE_BIN"

BOMBS=$BUILD_DIR/bench/decode_bombs
if [ ! -x "$BOMBS" ] || [ "$BENCH_DIR/decode_bombs.cpp" -nt "$BOMBS" ] ||
    [ "$REPO_DIR/tests/support/work_fixtures.hpp" -nt "$BOMBS" ]; then
    log "compiling $BOMBS"
    mkdir -p "$(dirname "$BOMBS")"
    g++ -std=c++20 -O2 -Wall -Wextra -I"$REPO_DIR/tests" "$BENCH_DIR/decode_bombs.cpp" -o "$BOMBS" -lz ||
        die "cannot compile decode_bombs.cpp"
fi

if [ -n "${DECODE_BOMBS_INSIDE:-}" ]; then
    log "in a network and mount namespace of its own: private loopback, private /tmp"
else
    log "WARNING: no namespaces (not root, or unshare refused): port $SERVICE_PORT must be free," \
        "and other processes' files in /tmp are counted too"
    require_free_port "$SERVICE_PORT"
fi

TMP=$(mktemp -d /tmp/bench-bombs.XXXXXX)
SERVICE_PID=
cleanup_on_exit SERVICE_PID

log "making the bombs"
"$BOMBS" make "$TMP" >"$TMP/sizes.txt"
{ printf 'P6\n2 2\n255\n'; head -c 12 /dev/zero; } >"$TMP/warm.ppm"  # pages the decoders in

temp_files() { find /tmp -maxdepth 1 -name '__opencv_temp.*' 2>/dev/null | wc -l; }

post() {  # post FILE: prints "status seconds"
    curl -s -o "$TMP/answer" --max-time "$UPLOAD_TIMEOUT" -w '%{http_code} %{time_total}\n' \
        -F model_id=1 -F "image=@$1;filename=picture" "http://127.0.0.1:$SERVICE_PORT/api/DET" ||
        echo " (curl failed)"
}

log "service: $SERVICE_BIN"
printf '\n%-32s %12s %7s %9s %11s %11s %9s  %s\n' file bytes answer seconds "rss before" "peak rise" "tmp files" verdict
failures=0
while read -r name bytes; do
    "$SERVICE_BIN" </dev/null >/dev/null 2>"$TMP/stderr-$name.log" &
    SERVICE_PID=$!
    wait_http "http://127.0.0.1:$SERVICE_PORT/api/status" "$SERVICE_PID"
    post "$TMP/warm.ppm" >/dev/null
    temp_before=$(temp_files)
    rss_before=$(vm_kib "$SERVICE_PID" VmRSS)
    read -r status seconds _ < <(post "$TMP/$name")
    if kill -0 "$SERVICE_PID" 2>/dev/null; then
        hwm=$(vm_kib "$SERVICE_PID" VmHWM)
    else
        hwm=0
        status="died"
    fi
    temp_after=$(temp_files)
    stop_pid "$SERVICE_PID"
    SERVICE_PID=
    rise_mib=$(awk -v a="$hwm" -v b="$rss_before" 'BEGIN { r = (a - b) / 1024; printf "%.0f", r < 0 ? 0 : r }')
    verdict=ok
    case $name in
        ordinary_*) [ "$status" = 200 ] || verdict="FAIL (an ordinary picture must decode)" ;;
        *) [ "$rise_mib" -le "$PEAK_LIMIT_MIB" ] || verdict="FAIL (more than $PEAK_LIMIT_MIB MiB)" ;;
    esac
    [ "$temp_after" -eq "$temp_before" ] || verdict="FAIL (temporary file left)"
    [ "$verdict" = ok ] || failures=$((failures + 1))
    printf '%-32s %12s %7s %9.2f %7.0f MiB %7s MiB %9s  %s\n' "$name" "$bytes" "$status" "$seconds" \
        "$(awk -v k="$rss_before" 'BEGIN { print k / 1024 }')" "$rise_mib" \
        "$((temp_after - temp_before))" "$verdict"
done <"$TMP/sizes.txt"
echo
if [ "$failures" -gt 0 ]; then
    log "$failures file(s) failed"
    exit 1
fi
log "every bomb stayed within $PEAK_LIMIT_MIB MiB of peak resident memory"
