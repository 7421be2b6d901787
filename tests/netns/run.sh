#!/usr/bin/env bash
# Runs a command inside a network and mount namespace of its own, as the
# tests of mail acceptance and delivery need: the loopback interface up with
# the extra client address 192.0.2.2 (an address that is not loopback, for
# checks that treat loopback clients apart), /etc/resolv.conf bind-mounted to
# a file naming 127.0.0.1 as the only name server (the test starts its own
# DNS server there, on port 53), and the PostgreSQL server of the test run
# reachable at its usual 127.0.0.1 address through a relay to its socket.
#
#   run.sh <command> [args...]       (as root)
#
# ORVO_PGTEST_DIR names the folder of the test run's PostgreSQL fixture
# (tests/pg); without it no relay is made.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "netns/run.sh: needs root (unshare --net --mount)" >&2; exit 1; }
  exec unshare --net --mount --propagation private --fork -- bash "$0" --inside "$@"
fi
shift

ip link set lo up
ip addr add 192.0.2.2/32 dev lo

work=$(mktemp -d /tmp/orvo-netns.XXXXXX)
relay=""
cleanup() {
  [ -n "$relay" ] && kill "$relay" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

pgdir=${ORVO_PGTEST_DIR:-}
if [ -n "$pgdir" ] && [ -f "$pgdir/params" ]; then
  port=$(sed -n 's/^port=//p' "$pgdir/params")
  root=$(cat "$pgdir/location")
  sock="$root/socket/.s.PGSQL.$port"
  socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$sock" &
  relay=$!
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
fi

"$@"
