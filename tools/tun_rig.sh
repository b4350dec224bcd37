#!/usr/bin/env bash
# The TUN rig (a test rig, not a driver feature): makes two network namespaces, runs kelo_tun_rig between them
# (the network driver's host side on "kelohost0" in the one, the simulated module's network side on
# "kelonet0" in the other), then the system's own ping and iperf3 from the host namespace to the module's
# side, and removes everything again. Traffic goes only to the namespaces' own addresses. Bounded: about
# twice KELO_RIG_SECONDS (default 3) of iperf3 plus a few seconds; skipped, saying why, where the machine does not
# allow it (root, /dev/net/tun, ip, ping and iperf3 are needed).
#   tools/tun_rig.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${KELO_RIG_SECONDS:-3}
rig="$build/tools/tun_rig/kelo_tun_rig"

skip() { echo "tun rig: skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "not root (network namespaces and TUN devices need it)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun on this machine"
for tool in ip ping iperf3; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (tools/setup installs it as root)"
done
[ -x "$rig" ] || { echo "tun rig: $rig is not built" >&2; exit 1; }

host="kelo-host-$$"
net="kelo-net-$$"
work=$(mktemp -d)
rig_pid=""
cleanup() {
  if [ -n "$rig_pid" ] && kill -0 "$rig_pid" 2>/dev/null; then
    kill -TERM "$rig_pid" 2>/dev/null || true
    timeout 20 tail --pid="$rig_pid" -f /dev/null || kill -KILL "$rig_pid" 2>/dev/null || true
  fi
  ip netns del "$host" 2>/dev/null || true
  ip netns del "$net" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 143" TERM INT
ip netns add "$host" 2>/dev/null || skip "network namespaces cannot be made here"
ip netns add "$net"

"$rig" "$host" "$net" "$work/ready" >"$work/rig.log" 2>&1 &
rig_pid=$!
for _ in $(seq 1 400); do
  [ -e "$work/ready" ] && break
  kill -0 "$rig_pid" 2>/dev/null || break
  sleep 0.05
done
[ -e "$work/ready" ] || { cat "$work/rig.log"; echo "tun rig: the rig did not come up" >&2; exit 1; }
read -r address gateway prefix <"$work/ready"

for side in "$host kelohost0 $address" "$net kelonet0 $gateway"; do
  read -r ns device own <<<"$side"
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$device.disable_ipv6=1" 2>/dev/null || true
  ip -n "$ns" addr add "$own/$prefix" dev "$device"
  ip -n "$ns" link set "$device" mtu 1500 up
done
echo "tun rig: $host $address (kelohost0) <-> $net $gateway (kelonet0) through kelondis"

echo "== ping $gateway from $host"
ip netns exec "$host" timeout 20 ping -c 5 -i 0.2 -W 2 "$gateway"

# One bounded iperf3 transfer: the server on the module's side, the client in the host namespace; "-R" makes
# the module's side send (through the driver's receive path).
transfer() {
  ip netns exec "$net" timeout $((seconds + 30)) iperf3 -s -1 -B "$gateway" >"$work/server.log" 2>&1 &
  local server=$!
  for _ in $(seq 1 100); do
    ip netns exec "$net" ss -ltn 2>/dev/null | grep -q "$gateway:5201" && break
    sleep 0.05
  done
  ip netns exec "$host" timeout $((seconds + 20)) iperf3 -c "$gateway" -B "$address" -t "$seconds" -f m "$@" \
    | grep -E "sender|receiver"
  wait "$server" || true
}
echo "== iperf3 $address -> $gateway (the driver's send path), ${seconds}s"
transfer
echo "== iperf3 $gateway -> $address (the driver's receive path), ${seconds}s"
transfer -R

kill -TERM "$rig_pid"
wait "$rig_pid" && status=0 || status=$?
rig_pid=""
grep -E "^rig: (carried|the adapter counted|adapter halted)" "$work/rig.log" || true
[ "$status" -eq 0 ] || { cat "$work/rig.log"; echo "tun rig: the rig ended with $status" >&2; exit 1; }
echo "tun rig: passed"
