#!/usr/bin/env bash
# Discovery by broadcast alone, between two network namespaces joined by a
# veth pair: the server in one, the client in the other. The answer must come
# from the address the datagram reached, also when the server was asked at
# its secondary address. Nothing leaves the namespaces.
#   netns_discovery_test.sh SERVER_BINARY CLI_BINARY
# Exit 77 (skipped) when namespaces cannot be made: not root, or no ip(8).
set -u
server=$(realpath "$1")
cli=$(realpath "$2")

skip() {
  echo "skipped: $1"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
command -v ip >/dev/null || skip "ip(8) is missing (package iproute2)"

a=qm-rt-a-$$
b=qm-rt-b-$$
work=$(mktemp -d /tmp/qm-netns-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -9 "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  ip netns del "$a" 2>/dev/null
  ip netns del "$b" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$a" 2>/dev/null || skip "cannot make a network namespace here"
ip netns add "$b" || exit 1
set -e
ip -n "$a" link add veth0 type veth peer name veth1 netns "$b"
ip -n "$a" addr add 10.231.0.1/24 broadcast 10.231.0.255 dev veth0
ip -n "$a" addr add 10.231.0.11/24 broadcast 10.231.0.255 dev veth0
ip -n "$b" addr add 10.231.0.2/24 broadcast 10.231.0.255 dev veth1
for ns in "$a" "$b"; do
  ip -n "$ns" link set lo up
done
ip -n "$a" link set veth0 up
ip -n "$b" link set veth1 up
set +e

(cd "$work" && exec ip netns exec "$a" "$server" >server.out 2>&1) &
server_pid=$!

in_b() { ip netns exec "$b" "$cli" "$@"; }

# The veth pair may take a moment to carry traffic.
ready=
for _ in $(seq 1 40); do
  if [ "$(in_b discover --timeout 200 10.231.0.1)" = 10.231.0.1 ]; then ready=1; break; fi
done
[ -n "$ready" ] || { echo "FAIL: the server in $a never answered"; cat "$work"/*; exit 1; }

failed=0
check() {  # what, expected, actual
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: expected [$2], got [$3]"
    failed=1
  fi
}
check "found by broadcast, from the address of the interface it reached" \
  10.231.0.1 "$(in_b discover --timeout 1000)"
check "asked at the secondary address, answers from it" \
  10.231.0.11 "$(in_b discover --timeout 500 10.231.0.11)"
check "a request through the secondary address" '{"code": 200, "etat": "ok"}' \
  "$(in_b request --host 10.231.0.11 POST aze/rty '{"key": "netns"}')"
exit $failed
