#!/usr/bin/env bash
# The real program on port 4585, driven with curl the way a client and an operator meet it.
# Usage: binary_e2e.sh PATH_TO_BINARY PATH_TO_PNG PATH_TO_PROBE
set -uo pipefail
# Port 4585 is the real one: where the system allows it (root, as in CI), run in a network
# namespace of our own, so that another build's run or a service on this machine cannot collide.
if [[ -z "${BRELVO_E2E_ISOLATED:-}" && $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
  export BRELVO_E2E_ISOLATED=1
  exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
binary=$1
png=$2
probe=$3
work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill -9 "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
passes=0
failures=0
check() {  # check DESCRIPTION COMMAND...
  local description=$1; shift
  if "$@"; then
    echo "ok   $description"; passes=$((passes + 1))
  else
    echo "FAIL $description"; failures=$((failures + 1))
  fi
}

start() {
  "$binary" >"$work/stdout" 2>"$work/stderr" </dev/null &
  server_pid=$!
  # Up to a minute: only a program that hangs takes that long, sanitized on a loaded machine.
  for _ in $(seq 600); do
    curl -s -o /dev/null http://127.0.0.1:4585/ && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the service did not come up on port 4585:"; cat "$work/stderr"; exit 1
}

stop_with() {  # stop_with SIGNAL -> the exit status
  kill "-$1" "$server_pid"
  wait "$server_pid"
  local status=$?
  server_pid=
  return $status
}

start
curl -si http://127.0.0.1:4585/ | tr -d '\r' >"$work/root"
check "GET / status line" grep -qx 'HTTP/1.1 200 OK' "$work/root"
check "GET / Server header" grep -qx 'Server: Brelvo Vision HTTP Server' "$work/root"
check "GET / Content-Type" grep -qx 'Content-Type: application/json' "$work/root"
check "GET / Content-Length" grep -qx 'Content-Length: 37' "$work/root"
check "GET / Date header" grep -qE '^Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT$' "$work/root"
check "GET / body" test "$(curl -s http://127.0.0.1:4585/)" = '{"message":"running","result":"api"}'

curl -s -F model_id=3 -F "image=@$png" http://127.0.0.1:4585/api/DET -o "$work/det"
check "POST /api/DET answers the 343-byte detection" test "$(stat -c %s "$work/det")" = 343
check "POST /api/DET lists the boxes in order" grep -q '"label":"apple".*"label":"car".*"label":"mobilephone"' "$work/det"
check "POST /api/CLS body" test "$(curl -s -F model_id=7 -F "image=@$png" http://127.0.0.1:4585/api/CLS)" = \
  '{"message":"success","result":"NG","score":0.987}'
check "POST without an image part is 400" test "$(curl -s -o /dev/null -w '%{http_code}' -F model_id=3 http://127.0.0.1:4585/api/DET)" = 400
check "POST with an empty image is 500" test "$(curl -s -o /dev/null -w '%{http_code}' -F model_id=3 -F 'image=@/dev/null' http://127.0.0.1:4585/api/DET)" = 500

# The health probe of images and pods: 0 while it serves (below, 1 once it has stopped).
check "the health probe finds it healthy" "$probe"
check "the health probe finds nothing on another port" test "$("$probe" 4586; echo $?)" = 1

# A second instance cannot take the port: banner first, then the failure and a failure status.
"$binary" >"$work/second.out" 2>"$work/second.err" </dev/null
second=$?
check "a taken port ends the process with a failure status" test "$second" -ne 0
check "a taken port is described on standard error" grep -q 'Address already in use' "$work/second.err"
check "the banner is written before the port is opened" grep -q 'serving on http://' "$work/second.out"

stop_with INT
check "Ctrl-C ends the service with status 0" test $? -eq 0
check "standard output begins with an empty line" test "$(head -c1 "$work/stdout" | od -An -c | tr -d ' ')" = '\n'
check "the banner is a timestamped record" grep -qE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}\] serving on http://[0-9.]+:4585$' "$work/stdout"
check "requests are traced with the client's address" grep -qE '^\[[^]]+\] \[127\.0\.0\.1:[0-9]+\] -> GET\(/\) - start$' "$work/stdout"
check "the model is logged" grep -qE '\] model_id: 3$' "$work/stdout"
check "the empty image leaves a trace on standard error" grep -q '/api/DET \[POST\]' "$work/stderr"
check "no record after the stop" test "$(tail -n 1 "$work/stdout" | grep -c 'end$')" = 1

start
stop_with TERM
check "SIGTERM ends the service with status 0" test $? -eq 0
check "the health probe finds a stopped service unhealthy" test "$("$probe"; echo $?)" = 1

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
