#!/usr/bin/env bash
# Runs inside the private network and PID namespaces of run.sh. libwebrtc gathers no ICE
# candidate on a loopback interface, so a veth pair carries a loopback-range address (127.0.0.3)
# for it; IPv6 is off, so that no link-local address appears either. Then the node tests run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6
echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
ip link set lo up
ip link add kelmo0 type veth peer name kelmo1
ip addr add 127.0.0.3/32 dev kelmo0
ip link set kelmo0 up
ip link set kelmo1 up

# Everything started here lives in this PID namespace and ends with it (see run.sh).
export TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/kelmo-livekit-conformance.XXXXXX")
trap 'rm -rf "$TMPDIR"' EXIT

# The suite's tests unless test files are named (node --test options may come along).
tests=("$here"/*.test.mjs)
for arg in "$@"; do
  case $arg in -*) ;; *) tests=() ;; esac
done
node --test --test-concurrency=1 --test-reporter=spec "$@" "${tests[@]}"
