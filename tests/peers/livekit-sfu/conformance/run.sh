#!/usr/bin/env bash
# Conformance of the test LiveKit peer with LiveKit's own clients: @livekit/rtc-node, and
# livekit-client in headless Chromium. Runs in private user and network namespaces whose only
# addresses are loopback ones (see inside.sh), so nothing leaves the run.
#   run.sh [node --test options] [test files...]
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

# Private namespaces: network, and PID so that whatever the run leaves behind dies with it; with a
# user namespace where the kernel allows one, else (only root can) without.
flags=(--net --pid --fork --kill-child --mount-proc)
ns=()
for user in "--user --map-root-user" ""; do
  # shellcheck disable=SC2086 # $user is zero or two words
  if unshare $user "${flags[@]}" true 2>/dev/null; then
    ns=(unshare $user "${flags[@]}")
    break
  fi
done
if [ ${#ns[@]} -eq 0 ]; then
  echo "livekit conformance: cannot create private network and PID namespaces (unshare failed)" >&2
  exit 1
fi

export KELMO_CHROMIUM=$(command -v "${KELMO_CHROMIUM:-chromium}")
exec timeout --kill-after=15 "${KELMO_CONFORMANCE_TIMEOUT:-300}" "${ns[@]}" bash "$here/inside.sh" "$@"
