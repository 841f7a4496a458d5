#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only loopback, where the system allows
# it (root, as in CI): tests that start the real program on its fixed port then never collide.
if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$@"
fi
exec "$@"
