#!/bin/sh
# Installs the peer's npm dependencies exactly as the lockfile pins them (npm ci), unless they are
# installed already from this very lockfile. The peer cannot run without node and npm.
set -eu
cd "$(dirname "$0")"
for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing $tool on PATH (scripts/install-deps.sh --test installs it): the LiveKit peer cannot run" >&2
    exit 1
  fi
done
# Test runs may start in parallel; one of them installs, the others wait.
exec 9>"${TMPDIR:-/tmp}/kelmo-livekit-sfu-npm.lock"
flock 9
if [ -f node_modules/.kelmo-lock ] && cmp -s package-lock.json node_modules/.kelmo-lock; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json node_modules/.kelmo-lock
