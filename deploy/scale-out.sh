#!/usr/bin/env bash
# Runs the service the way it is scaled out, here on this machine, and proves that losing
# instances under load costs clients nothing:
#   - N instances (default 3), each in a network namespace of its own, joined by veth pairs to
#     a bridge; nginx with deploy/nginx/brelvo-vision.conf (its upstream pointed at them) in
#     front; all of it inside one private network namespace that reaches nothing else;
#   - checks through nginx: the health check and a DET upload answered byte for byte with the
#     service's Server header, a 3 MiB upload answered by the service, a body over 64 MiB
#     refused by nginx with 413;
#   - a load of uploads and health checks with wrk for SECONDS (default 24); a third of the way
#     in, one instance is killed (SIGKILL), two thirds of the way in, another is stopped with
#     SIGTERM; then it counts failed requests: wrong or non-200 answers and socket errors.
# It exits 1 when any request failed, and cleans up everything it made on exit.
# Usage (as root): deploy/scale-out.sh [N] [SECONDS]   (binary: BRELVO_BINARY, default the
# Release build of scripts/serve, built if missing)
set -euo pipefail
cd "$(dirname "$0")/.."
instances=${1:-3}
seconds=${2:-24}
(( instances >= 3 )) || { echo "scale-out: needs at least 3 instances (one is killed, one stopped)" >&2; exit 2; }

if [[ -z "${SCALE_OUT_INSIDE:-}" ]]; then
  scripts/install-deps scale-out
  binary=${BRELVO_BINARY:-build/release/Rizariziveri_HTTP_server}
  if [[ ! -x "$binary" ]]; then
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRELVO_TESTS=OFF >/dev/null
    cmake --build build/release --target Rizariziveri_HTTP_server -j"$(nproc)" -- --no-print-directory -s >/dev/null
  fi
  export SCALE_OUT_INSIDE=1 BRELVO_BINARY=$(realpath "$binary")
  exec unshare -n "$0" "$@"
fi

binary=$BRELVO_BINARY
work=$(mktemp -d /tmp/brelvo-scale-out.XXXXXX)
chmod 755 "$work"
prefix=bvs$$
namespaces=()
pids=()
nginx_pid=
cleanup() {
  set +e
  for pid in "${pids[@]}"; do { kill -9 "$pid" && wait "$pid"; } 2>/dev/null; done
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  for ns in "${namespaces[@]}"; do ip netns delete "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# The private network: a bridge in this namespace, instance i at 169.254.85.(10+i).
ip link set lo up
ip link add "${prefix}br" type bridge
ip addr add 169.254.85.1/24 dev "${prefix}br"
ip link set "${prefix}br" up
upstreams=
for i in $(seq "$instances"); do
  ns=${prefix}_$i
  ip netns add "$ns"; namespaces+=("$ns")
  ip link add "${prefix}v$i" type veth peer name eth0 netns "$ns"
  ip link set "${prefix}v$i" master "${prefix}br" up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "169.254.85.$((10 + i))/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip netns exec "$ns" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$binary" >"$work/instance$i.log" 2>&1 </dev/null &
  pids+=($!)
  upstreams+="    server 169.254.85.$((10 + i)):4585 max_fails=1 fail_timeout=5s;"$'\n'
done

# nginx with the shipped configuration, its upstream pointed at the instances, on 127.0.0.1:8085.
mkdir -p "$work/nginx"
awk -v servers="$upstreams" '
  /# instances begin/ { print; printf "%s", servers; skip = 1; next }
  /# instances end/   { skip = 0 }
  !skip' deploy/nginx/brelvo-vision.conf |
  sed -e 's/^\( *listen\) 80;/\1 127.0.0.1:8085;/' -e '/listen \[::\]:80;/d' >"$work/nginx/brelvo-vision.conf"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    include $work/nginx/brelvo-vision.conf;
}
CONF
nginx -t -q -c "$work/nginx/nginx.conf"
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

for i in $(seq "$instances"); do
  ip netns exec "${prefix}_$i" packaging/smoke-test >/dev/null
done
echo "scale-out: $instances instances up, each in its own network namespace, behind nginx $(nginx -v 2>&1 | cut -d/ -f2)"

echo "== scale-out: checks through nginx"
packaging/smoke-test http://127.0.0.1:8085
head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/padding"
code=$(curl -s -o "$work/big" -w '%{http_code}' -F model_id=3 -F image=@tests/data/pixels.png \
  -F "padding=@$work/padding" http://127.0.0.1:8085/api/DET)
[[ $code == 200 ]] && cmp -s "$work/big" packaging/detection.json ||
  { echo "scale-out: a 3 MiB upload was answered $code" >&2; exit 1; }
echo "scale-out: a 3 MiB upload goes through"
head -c $((64 * 1024 * 1024 + 1)) /dev/zero >"$work/huge"
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/octet-stream' \
  --data-binary "@$work/huge" http://127.0.0.1:8085/api/DET)
[[ $code == 413 ]] || { echo "scale-out: a body of 64 MiB + 1 byte was answered $code, not 413" >&2; exit 1; }
echo "scale-out: a body of 64 MiB + 1 byte is refused with 413"
rm -f "$work/huge" "$work/padding"

echo "== scale-out: ${seconds} s of uploads and health checks; instance 1 is killed at $((seconds / 3)) s, instance 2 stopped at $((2 * seconds / 3)) s"
SCALE_PICTURE=tests/data/pixels.png SCALE_DETECTION=packaging/detection.json \
  wrk -t2 -c32 -d"${seconds}s" --timeout 30s -s deploy/scale-out.lua http://127.0.0.1:8085 >"$work/wrk.out" 2>"$work/wrk.err" &
wrk_pid=$!
sleep $((seconds / 3))
kill -9 "${pids[0]}"
{ wait "${pids[0]}"; } 2>/dev/null || true
echo "scale-out: instance 1 killed (SIGKILL)"
sleep $((seconds / 3))
kill -TERM "${pids[1]}"
status=0; wait "${pids[1]}" || status=$?
echo "scale-out: instance 2 stopped by SIGTERM, exit status $status"
wait "$wrk_pid"
cat "$work/wrk.err" >&2
grep -E '^(answers:|Requests/sec)' "$work/wrk.out"
result=$(grep '^SCALE_OUT_RESULT' "$work/wrk.out")
eval "${result#SCALE_OUT_RESULT }"
failed=$((wrong + socket_errors))
retried=$(grep -c 'upstream' "$work/nginx/error.log" || true)
echo "scale-out: $requests requests, $failed failed; nginx met $retried upstream errors"
[[ $status -eq 0 ]] || { echo "scale-out: SIGTERM ended instance 2 with status $status" >&2; exit 1; }
[[ $failed -eq 0 ]] || exit 1
echo "scale-out: passed"
