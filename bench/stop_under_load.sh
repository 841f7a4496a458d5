#!/usr/bin/env bash
# A stop under load behind nginx: does SIGTERM make any request fail that the service had
# already received?
#
#   bench/stop_under_load.sh            # 5 rounds
#   ROUNDS=10 LOAD_SECONDS=4 bench/stop_under_load.sh
#
# Each round runs in a network namespace of its own (needs root): the service (Release build),
# nginx in front of it with upstream keep-alive and `proxy_next_upstream off` (so nginx resends
# nothing), and wrk posting a DET upload through nginx. One second into the load the service
# gets SIGTERM. From nginx's access log the round counts the answers: 200, failed after nginx
# had sent the request to the service (upstream bytes sent > 0: these must be 0), and failed
# because the service was gone (no bytes sent: expected once it has stopped).
set -euo pipefail
source "$(dirname "$0")/common.sh"

ROUNDS=${ROUNDS:-5}
LOAD_SECONDS=${LOAD_SECONDS:-3}
CONNECTIONS=${CONNECTIONS:-32}

if [ "${1:-}" != "--inside" ]; then
    [ "$(id -u)" = 0 ] || die "run as root: each round needs a network namespace"
    need_common_tools
    need nginx nginx-light
    need unshare util-linux
    build_service
    for round in $(seq "$ROUNDS"); do
        unshare -n bash "$0" --inside "$round"
    done
    exit 0
fi

round=$2
ip link set lo up
TMP=$(mktemp -d)
service_pid= nginx_pid=
cleanup_on_exit nginx_pid service_pid

body=$TMP/body.bin
{
    printf -- '--b0undary\r\nContent-Disposition: form-data; name="model_id"\r\n\r\n3\r\n'
    printf -- '--b0undary\r\nContent-Disposition: form-data; name="image"; filename="p.png"\r\n'
    printf 'Content-Type: image/png\r\n\r\n'
    cat "$REPO_DIR/tests/data/pixels.png"
    printf -- '\r\n--b0undary--\r\n'
} >"$body"

cat >"$TMP/nginx.conf" <<CONF
worker_processes 1;
pid $TMP/nginx.pid;
error_log $TMP/error.log warn;
events { worker_connections 4096; }
http {
    log_format upstream '\$status \$upstream_status \$upstream_bytes_sent';
    access_log $TMP/access.log upstream;
    client_body_temp_path $TMP/body;
    proxy_temp_path $TMP/proxy;
    upstream vision { server 127.0.0.1:$SERVICE_PORT; keepalive 64; }
    server {
        listen 127.0.0.1:8080;
        client_max_body_size 64m;
        location / {
            proxy_pass http://vision;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_next_upstream off;
        }
    }
}
CONF

"$SERVICE_BIN" >/dev/null 2>"$TMP/service.err" &
service_pid=$!
wait_http "http://127.0.0.1:$SERVICE_PORT/api/status" "$service_pid"
nginx -c "$TMP/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_http "http://127.0.0.1:8080/api/status" "$nginx_pid"

wrk -t2 -c"$CONNECTIONS" -d"${LOAD_SECONDS}s" -s "$BENCH_DIR/det_post.lua" \
    http://127.0.0.1:8080/api/DET -- "$body" >"$TMP/wrk.txt" 2>&1 &
wrk_pid=$!
sleep 1
stopped_at=$(date +%s.%N)
kill -TERM "$service_pid"
wait "$service_pid" && status=0 || status=$?
stop_seconds=$(awk -v a="$stopped_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
service_pid=
wait "$wrk_pid" || true

awk -v round="$round" -v exit_status="$status" -v stop_seconds="$stop_seconds" '
    $1 == 200 { ok++; next }
    $3 != "-" && $3 + 0 > 0 { received_failed++; next }
    { refused++ }
    END {
        printf "round %s: %d answered 200, %d failed after reaching the service, %d failed with the service gone; exit %s after %s s\n",
            round, ok, received_failed + 0, refused + 0, exit_status, stop_seconds
    }' "$TMP/access.log"
grep -oE "(upstream prematurely closed[^,]*|[a-z]+\(\) failed \([0-9]+: [^)]*\))" "$TMP/error.log" | sort | uniq -c | sed "s/^/    nginx: /" || true
