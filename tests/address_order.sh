#!/usr/bin/env bash
# The address the real program announces, for host names whose /etc/hosts entries come in a
# given order. Each case runs in namespaces of its own: its own host name, its own /etc/hosts
# (and a host lookup through files only, so that nothing asks a DNS server), and its own network,
# where the listed addresses are the machine's own, on the loopback interface. That last part
# matters: a resolver that sorts by RFC 6724 finds a source address for each of them and puts the
# link-local one first (smallest scope), which a lookup in the order given must not do.
# Usage: address_order.sh PATH_TO_BINARY   (needs root; exits 77, a skip, without it)
set -uo pipefail
binary=$1
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root for the network, UTS and mount namespaces of each case"
  exit 77
fi
if ! unshare -n -u -m true 2>/dev/null; then
  echo "skipped: this system does not allow new network, UTS and mount namespaces"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'hosts: files\n' >"$work/nsswitch.conf"

# run_case NAME EXPECTED_BANNER HOSTS_LINE...
# Each HOSTS_LINE is "ADDRESS NAME", in /etc/hosts order; the host name is camera-host.
passes=0
failures=0
run_case() {
  local name=$1 expected=$2; shift 2
  local hosts="$work/$name.hosts" out="$work/$name.out"
  printf '127.0.0.1 localhost\n' >"$hosts"
  local line addresses=()
  for line in "$@"; do
    printf '%s\n' "$line" >>"$hosts"
    addresses+=("${line%% *}")
  done
  # The program writes its banner before it listens; it is stopped as soon as the banner is out.
  unshare -n -u -m bash -s "$binary" "$hosts" "$work/nsswitch.conf" "$out" "${addresses[@]}" <<'INNER'
set -u
binary=$1 hosts=$2 nsswitch=$3 out=$4; shift 4
ip link set lo up
for address in "$@"; do
  [[ $address == 127.* ]] || ip addr add "$address/16" dev lo
done
mount --make-rprivate /
mount --bind "$hosts" /etc/hosts
mount --bind "$nsswitch" /etc/nsswitch.conf
echo camera-host >/proc/sys/kernel/hostname
"$binary" >"$out" 2>&1 </dev/null &
pid=$!
for _ in $(seq 300); do
  grep -q 'serving on' "$out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"
INNER
  local banner
  banner=$(grep -o 'serving on .*' "$out")
  if [[ "$banner" == "$expected" ]]; then
    echo "ok   $name: $banner"; passes=$((passes + 1))
  else
    echo "FAIL $name: expected '$expected', got:"; cat "$out"; failures=$((failures + 1))
  fi
}

run_case private_then_link_local "serving on http://169.254.3.4:4585" \
  "192.168.1.5 camera-host" "169.254.3.4 camera-host"
run_case link_local_then_private "serving on http://192.168.1.5:4585" \
  "169.254.3.4 camera-host" "192.168.1.5 camera-host"
run_case two_private_the_second "serving on http://10.0.0.7:4585" \
  "192.168.1.5 camera-host" "10.0.0.7 camera-host"
run_case loopback_entries_dropped "serving on http://10.0.0.7:4585" \
  "10.0.0.7 camera-host" "127.0.1.1 camera-host"
# Not in /etc/hosts, and no name server asked: the failure is logged in getaddrinfo's words.
run_case not_listed "serving on http://127.0.0.1:4585"
if grep -qx "\[.*\] \[Errno -2\] Name or service not known (resolving host name 'camera-host')" \
    "$work/not_listed.out"; then
  echo "ok   not_listed: the failure is logged"; passes=$((passes + 1))
else
  echo "FAIL not_listed: no failure record:"; cat "$work/not_listed.out"; failures=$((failures + 1))
fi
echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
