# Shared helpers for bench/health.sh and bench/inference.sh. Source it; do not run it.
# shellcheck shell=bash

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$REPO_DIR/build-bench}
SERVICE_TARGET=Rizariziveri_HTTP_server
# SERVICE_BIN given in the environment: that binary is measured and nothing is built.
SERVICE_BIN_GIVEN=${SERVICE_BIN:+1}
SERVICE_BIN=${SERVICE_BIN:-$BUILD_DIR/$SERVICE_TARGET}
SERVICE_PORT=4585   # fixed in the service

log() { printf '[bench] %s\n' "$*" >&2; }
die() { printf '[bench] error: %s\n' "$*" >&2; exit 1; }

# need COMMAND DEBIAN-PACKAGE: installs the package, quietly, only when the command is missing.
_apt_updated=
need() {
    command -v "$1" >/dev/null 2>&1 && return 0
    [ "$(id -u)" = 0 ] || die "$1 is missing: apt-get install $2 (as root)"
    log "installing $2"
    if [ -z "$_apt_updated" ]; then
        apt-get update -qq >/dev/null 2>&1 || true
        _apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null 2>&1 ||
        die "apt-get install $2 failed"
    command -v "$1" >/dev/null 2>&1 || die "$2 is installed but $1 is still missing"
}

need_common_tools() {
    need wrk wrk
    need curl curl
    need taskset util-linux
    need ss iproute2
    need awk gawk
    need cmake cmake
    need g++ g++
}

# Configures (once) and builds the service in Release in $BUILD_DIR.
build_service() {
    mkdir -p "$BUILD_DIR"
    if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
        log "configuring $BUILD_DIR (Release)"
        cmake -S "$REPO_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBRELVO_TESTS=OFF \
            >"$BUILD_DIR/bench-configure.log" 2>&1 ||
            die "cmake configure failed, see $BUILD_DIR/bench-configure.log"
    fi
    grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$BUILD_DIR/CMakeCache.txt" ||
        die "$BUILD_DIR is not a Release build directory"
    log "building $SERVICE_TARGET in $BUILD_DIR"
    cmake --build "$BUILD_DIR" --target "$SERVICE_TARGET" -j"$(nproc)" >"$BUILD_DIR/bench-build.log" 2>&1 ||
        die "build failed, see $BUILD_DIR/bench-build.log"
    [ -x "$SERVICE_BIN" ] || die "no $SERVICE_BIN after the build"
}

# build_decode_bench: prints the path of the decoder helper (bench/decode_bench.cpp: makes test
# PNGs, runs the bare decode loop), a standalone compile into $BUILD_DIR/bench, rebuilt when its
# source changes; installs the OpenCV codec headers first if they are missing.
build_decode_bench() {
    local out=$BUILD_DIR/bench/decode_bench
    if [ ! -f /usr/include/opencv4/opencv2/imgcodecs.hpp ]; then
        log "installing the OpenCV codec headers"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libopencv-imgcodecs-dev >/dev/null 2>&1 ||
            die "apt-get install libopencv-imgcodecs-dev failed"
    fi
    if [ ! -x "$out" ] || [ "$BENCH_DIR/decode_bench.cpp" -nt "$out" ]; then
        log "compiling $out"
        mkdir -p "$(dirname "$out")"
        g++ -std=c++20 -O2 -DNDEBUG -Wall -Wextra -isystem /usr/include/opencv4 \
            "$BENCH_DIR/decode_bench.cpp" -o "$out" \
            -lopencv_imgcodecs -lopencv_imgproc -lopencv_core -pthread >&2 ||
            die "cannot compile decode_bench.cpp"
    fi
    echo "$out"
}

# write_upload_body PNG OUT: writes to OUT the multipart/form-data body of POST /api/DET with
# model_id 1 and PNG as the image, and prints its boundary (bench/det_post.lua reads it back from
# the body's first line).
write_upload_body() {
    local boundary
    boundary=----------------bench$(date +%s%N)
    {
        printf -- '--%s\r\n' "$boundary"
        printf 'Content-Disposition: form-data; name="model_id"\r\n\r\n1\r\n'
        printf -- '--%s\r\n' "$boundary"
        printf 'Content-Disposition: form-data; name="image"; filename="picture.png"\r\n'
        printf 'Content-Type: image/png\r\n\r\n'
        cat "$1"
        printf -- '\r\n--%s--\r\n' "$boundary"
    } >"$2"
    echo "$boundary"
}

# in_own_netns SCRIPT ARGS...: as root, re-runs SCRIPT in a network namespace of its own (a
# private loopback), so the service's fixed port cannot collide with other runs on the machine.
# Inside, the ephemeral port range is widened and TIME_WAIT ports are reused, which the
# connection-per-request loads need. Returns (does nothing) when already inside, not root, or
# when unshare is refused; BENCH_NETNS=0 turns it off.
in_own_netns() {
    [ -z "${BENCH_IN_NETNS:-}" ] && [ "${BENCH_NETNS:-1}" = 1 ] && [ "$(id -u)" = 0 ] || return 0
    unshare -n true 2>/dev/null || { log "WARNING: unshare -n refused: running on the host's network"; return 0; }
    exec unshare -n env BENCH_IN_NETNS=1 bash -c '
        ip link set lo up &&
        { sysctl -qw net.ipv4.ip_local_port_range="10000 65000" net.ipv4.tcp_tw_reuse=1 || true; } &&
        exec bash "$0" "$@"' "$@"
}

# build_or_check: builds the service unless SKIP_BUILD=1 or SERVICE_BIN was given, then checks
# that the binary is there.
build_or_check() {
    if [ "${SKIP_BUILD:-0}" != 1 ] && [ -z "$SERVICE_BIN_GIVEN" ]; then build_service; fi
    [ -x "$SERVICE_BIN" ] || die "no service binary at $SERVICE_BIN"
    if [ -n "${BASE_BIN:-}" ]; then [ -x "$BASE_BIN" ] || die "no service binary at BASE_BIN=$BASE_BIN"; fi
}

# load1: the machine's one-minute load average (other people's builds show up here).
load1() { cut -d' ' -f1 /proc/loadavg; }

port_in_use() { [ -n "$(ss -Htln "sport = :$1" 2>/dev/null)" ]; }

require_free_port() {
    if port_in_use "$1"; then
        ss -Htlnp "sport = :$1" >&2 || true
        die "port $1 is already in use (another run of the service?); stop it first"
    fi
}

# wait_http URL PID: waits until URL answers 200, or fails if PID dies or 15 s pass.
wait_http() {
    local url=$1 pid=$2 i
    for i in $(seq 150); do
        if curl -fs -o /dev/null --max-time 1 "$url"; then return 0; fi
        kill -0 "$pid" 2>/dev/null || die "the server (pid $pid) died before answering $url"
        sleep 0.1
    done
    die "no answer from $url after 15 s"
}

# stop_pid PID: SIGTERM, a grace period, then SIGKILL. Only for processes this script started.
# cleanup_on_exit VAR...: on exit (Ctrl-C and SIGTERM included), stop the processes whose PIDs
# the named variables hold at that moment, in that order, and remove $TMP.
cleanup_on_exit() {
    CLEANUP_PID_VARS="$*"
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

cleanup() {
    local status=$? var
    trap - EXIT INT TERM
    for var in $CLEANUP_PID_VARS; do stop_pid "${!var}"; done
    rm -rf "$TMP"
    exit "$status"
}

stop_pid() {
    local pid=$1 i
    [ -n "$pid" ] || return 0
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 80); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
        sleep 0.1
    done
    log "pid $pid ignored SIGTERM for 8 s: SIGKILL"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# pin CPULIST: a command prefix that confines a program to CPULIST (nothing when empty).
pin() { [ -n "$1" ] && printf 'taskset -c %s' "$1"; }

# cpu_ticks PID...: user+system CPU time of the processes (all their threads), in clock ticks.
cpu_ticks() {
    local total=0 pid rest
    for pid in "$@"; do
        [ -r "/proc/$pid/stat" ] || continue
        # The command name may contain spaces: drop everything up to its closing parenthesis.
        rest=$(sed 's/^.*) //' "/proc/$pid/stat")
        # After the name: field 3 is state, so utime and stime (fields 14, 15) are $12, $13 here.
        total=$((total + $(awk '{print $12 + $13}' <<<"$rest")))
    done
    echo "$total"
}
CLK_TCK=$(getconf CLK_TCK)

# wrk_summary FILE: "rps p50_ms p90_ms p99_ms requests errors max_ms" from wrk --latency output.
wrk_summary() {
    awk '
        function ms(v) {
            if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
            if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
            if (v ~ /m$/)  return substr(v, 1, length(v) - 1) * 60000
            if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000
            return v + 0
        }
        $1 == "50%" { p50 = ms($2) }
        $1 == "90%" { p90 = ms($2) }
        $1 == "99%" { p99 = ms($2) }
        $1 == "Latency" && NF >= 4 { max = ms($4) }
        /requests in/ { requests = $1 }
        /^Requests\/sec:/ { rps = $2 }
        /Socket errors:/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
        /Non-2xx or 3xx responses:/ { errors += $NF }
        END { printf "%.1f %.3f %.3f %.3f %d %d %.3f\n", rps, p50, p90, p99, requests, errors, max }
    ' "$1"
}

# The peak and current resident set of a process, in KiB.
vm_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

# busy_ticks: CPU time spent by the whole machine so far (all CPUs, everything but idle and
# iowait), in clock ticks. Minus what the server and the client used, it tells how much other
# work (other people's builds and tests on a shared machine) ran during a measurement.
busy_ticks() { awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat; }

# warn_if_busy: samples the machine for a second before a benchmark starts.
warn_if_busy() {
    local a b pct
    a=$(busy_ticks)
    sleep 1
    b=$(busy_ticks)
    pct=$(( (b - a) * 100 / CLK_TCK ))
    if [ "$pct" -gt 15 ]; then
        log "WARNING: before starting, other processes kept the machine ${pct}% busy (100% = one" \
            "core): the figures will be noisy; see the 'other CPU' column"
        ps -eo pcpu=,pid=,comm= --sort=-pcpu | head -5 | sed 's/^/[bench]   /' >&2
    fi
}

# Summary helpers shared by the scripts' awk reports (prepended to their programs; mawk has no -e
# to load a second source): median and lo-hi range of a space-separated list of numbers.
AWK_STATS='
    function median(list,    n, i, j, t, a) {
        n = split(list, a, " ")
        if (!n) return 0
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function range(list,    n, i, a, lo, hi) {
        n = split(list, a, " ")
        lo = hi = a[1]
        for (i = 2; i <= n; i++) { if (a[i] + 0 < lo + 0) lo = a[i]; if (a[i] + 0 > hi + 0) hi = a[i] }
        return lo "-" hi
    }
'
