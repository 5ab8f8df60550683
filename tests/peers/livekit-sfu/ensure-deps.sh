#!/bin/sh
# Installs the peer's npm dependencies exactly as the lockfile pins them (npm ci), unless they are
# installed already from this very lockfile. Without node there is nothing to do: the tests that
# need the peer skip themselves.
set -eu
cd "$(dirname "$0")"
if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed: the LiveKit peer tests will be skipped"
  exit 0
fi
# Test runs may start in parallel; one of them installs, the others wait.
exec 9>"${TMPDIR:-/tmp}/kelmo-livekit-sfu-npm.lock"
flock 9
if [ -f node_modules/.kelmo-lock ] && cmp -s package-lock.json node_modules/.kelmo-lock; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json node_modules/.kelmo-lock
