#!/usr/bin/env bash
# Runs inside the run's private user, network and mount namespaces (see ../run.sh): brings up the
# loopback, maps the service's names to it, trusts the run's CA, then runs the node tests.
#   inside.sh BUILD_DIR [node --test arguments or test files...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
e2e=$(dirname "$here")
build=$1
shift

ip link set lo up
# GLib's resolver asks with AI_ADDRCONFIG, which finds no IPv4 address while 127.0.0.1 is the only one.
ip addr add 127.0.0.2/32 dev lo
# WebRTC gathers no ICE candidates on a loopback interface: a veth pair gives it one more
# interface, with an address of the loopback range only (no IPv6 link-local address either).
ip link add kelmo-ice0 type veth peer name kelmo-ice1
for end in kelmo-ice0 kelmo-ice1; do echo 1 >"/proc/sys/net/ipv6/conf/$end/disable_ipv6"; done
ip addr add 127.0.0.3/32 dev kelmo-ice0
ip link set kelmo-ice0 up
ip link set kelmo-ice1 up

run=$(mktemp -d "${TMPDIR:-/tmp}/kelmo-e2e.XXXXXX")
netns=$(readlink /proc/$$/ns/net)

# Ends whatever is still alive in this network namespace (only processes of this run live here),
# then removes the run folder.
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

node "$here/prepare.mjs" "$build" "$run"
mount --bind "$run/hosts" /etc/hosts
mount --bind "$run/certs" /etc/ssl/certs

export KELMO_E2E_CONFIG=$run/config.json
export NODE_EXTRA_CA_CERTS=$run/certs/ca-certificates.crt
export TMPDIR=$run

files=()
opts=()
for arg in "$@"; do
  case $arg in
    -*) opts+=("$arg") ;;
    *) files+=("$(realpath "$arg")") ;;
  esac
done
if [ ${#files[@]} -eq 0 ]; then files=("$e2e"/*.test.mjs); fi

cd "$e2e"
status=0
node --test --test-concurrency=1 --test-reporter=spec "${opts[@]}" "${files[@]}" || status=$?
exit $status
