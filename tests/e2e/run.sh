#!/usr/bin/env bash
# End-to-end tests of the client binary under Xvfb, against a fake service on a private loopback.
#   run.sh BUILD_DIR [node --test arguments or test files...]
# The run enters private user, network and mount namespaces, so it changes nothing on the machine:
# the hosts file and the CA bundle it maps in are seen only by its own processes.
# Environment: KELMO_E2E_CLIENT (client binary, default BUILD_DIR/src/main/kelmo-client),
# KELMO_E2E_ARTIFACTS (screenshots and logs of failed tests, default BUILD_DIR/e2e-artifacts),
# KELMO_E2E_TIMEOUT (seconds for the whole suite, default 1200).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [node --test arguments or test files...]" >&2
  exit 2
fi
build=$(realpath -m "$1")
shift

for tool in node npm unshare ip openssl Xvfb dbus-daemon xdotool xrandr import identify convert gio cc pkg-config; do
  command -v "$tool" >/dev/null || { echo "e2e: missing $tool (run scripts/install-deps.sh --test)" >&2; exit 1; }
done

# Dependencies from the committed lockfile; reinstalled only when the lockfile changed.
lock_sum=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
stamp=$here/node_modules/.kelmo-lock-sha256
if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
  (cd "$here" && npm ci --omit=optional --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$stamp"
fi
# The LiveKit test peer's packages, installed here: the namespaces have no way out.
sh "$here/../peers/livekit-sfu/ensure-deps.sh" >/dev/null

# The update tests run a client built with this run's own updater key (lib/updates-build.mjs),
# built here, outside the namespaces. A failed build fails those tests, not the others.
wants_updates=1
for arg in "$@"; do
  case $arg in
    -*) ;;
    *updates.test.mjs) wants_updates=1; break ;;
    *) wants_updates=0 ;;
  esac
done
if [ "$wants_updates" -eq 1 ]; then
  for tool in minisign cmake ninja; do
    command -v "$tool" >/dev/null || { echo "e2e: missing $tool (run scripts/install-deps.sh --test)" >&2; exit 1; }
  done
  if info=$(node "$here/lib/updates-build.mjs" "$build"); then
    export KELMO_E2E_UPDATES=$info
  else
    export KELMO_E2E_UPDATES_ERROR="the client with the test updater key did not build (see the output above)"
  fi
fi

# Private namespaces: a user namespace where we are root, else (already root, user namespaces
# unavailable) plain network and mount namespaces.
if unshare -rnm true 2>/dev/null; then
  ns=(unshare -rnm)
elif [ "$(id -u)" -eq 0 ] && unshare -nm true 2>/dev/null; then
  ns=(unshare -nm)
else
  echo "e2e: cannot create private network and mount namespaces (unshare -rnm failed)" >&2
  exit 1
fi

exec timeout --kill-after=15 "${KELMO_E2E_TIMEOUT:-1200}" "${ns[@]}" bash "$here/lib/inside.sh" "$build" "$@"
