#!/usr/bin/env bash
# Conformance of the test LiveKit peer with LiveKit's own clients: @livekit/rtc-node, and
# livekit-client in headless Chromium. Runs in private user and network namespaces whose only
# addresses are loopback ones (see inside.sh), so nothing leaves the run.
#   run.sh [node --test arguments or test files...]
# Environment: KELMO_CHROMIUM (the browser, default: chromium on PATH), KELMO_CONFORMANCE_TIMEOUT
# (seconds for the whole suite, default 300).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

for tool in node npm unshare ip flock "${KELMO_CHROMIUM:-chromium}"; do
  command -v "$tool" >/dev/null || {
    echo "livekit conformance: missing $tool (run scripts/install-deps.sh --test)" >&2
    exit 1
  }
done

# The peer's dependencies, then the clients', each from its committed lockfile.
sh "$here/../ensure-deps.sh"
(
  cd "$here"
  exec 9>"${TMPDIR:-/tmp}/kelmo-livekit-conformance-npm.lock"
  flock 9
  if ! { [ -f node_modules/.kelmo-lock ] && cmp -s package-lock.json node_modules/.kelmo-lock; }; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json node_modules/.kelmo-lock
  fi
)

if unshare -Urn true 2>/dev/null; then
  ns=(unshare -Urn)
elif [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  ns=(unshare -n)
else
  echo "livekit conformance: cannot create a private network namespace (unshare -Urn failed)" >&2
  exit 1
fi

export KELMO_CHROMIUM=$(command -v "${KELMO_CHROMIUM:-chromium}")
exec timeout --kill-after=15 "${KELMO_CONFORMANCE_TIMEOUT:-300}" "${ns[@]}" bash "$here/inside.sh" "$@"
