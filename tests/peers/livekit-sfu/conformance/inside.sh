#!/usr/bin/env bash
# Runs inside the private network namespace of run.sh. libwebrtc gathers no ICE candidate on a
# loopback interface, so a veth pair carries a loopback-range address (127.0.0.3) for it; IPv6 is
# off, so that no link-local address appears either. Then the node tests run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6
echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
ip link set lo up
ip link add kelmo0 type veth peer name kelmo1
ip addr add 127.0.0.3/32 dev kelmo0
ip link set kelmo0 up
ip link set kelmo1 up

run=$(mktemp -d "${TMPDIR:-/tmp}/kelmo-livekit-conformance.XXXXXX")
netns=$(readlink /proc/$$/ns/net)
# Ends whatever is still alive in this network namespace (only this run's processes live here).
cleanup() {
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$pid" = $$ ] && continue
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$netns" ] || continue
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$run"
}
trap cleanup EXIT
export TMPDIR=$run

files=()
opts=()
for arg in "$@"; do
  case $arg in
    -*) opts+=("$arg") ;;
    *) files+=("$(realpath "$arg")") ;;
  esac
done
if [ ${#files[@]} -eq 0 ]; then files=("$here"/*.test.mjs); fi

cd "$here"
node --test --test-concurrency=1 --test-reporter=spec "${opts[@]}" "${files[@]}"
