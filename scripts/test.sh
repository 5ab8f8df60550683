#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: unit tests, then the end-to-end
# suite against the real binary. Exits non-zero on any failure, and on any test that did not run:
# a test that cannot run here (a program missing, a client that shows no window) is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
# Skips are for a developer's own runs only.
unset KELMO_ALLOW_SKIP
BUILD=${KELMO_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$(nproc)"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0

ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" 2>&1 | tee "$logs/ctest" || status=1
if grep -q '^The following tests did not run:' "$logs/ctest"; then
  echo "test: unit tests were skipped or not run (see the list above)" >&2
  status=1
fi
bash tests/peers/livekit-sfu/conformance/run.sh || status=1  # LiveKit's own clients against the test peer

# Every reader of outside input under libFuzzer, each for a bounded time.
bash tests/fuzz/run.sh "$BUILD-fuzz" "${KELMO_FUZZ_SECONDS:-20}" || status=1
# The unit suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/sanitize.sh "$BUILD-asan" || status=1

if [ ! -x tests/e2e/run.sh ]; then
  echo "test: tests/e2e/run.sh is missing or not executable: the end-to-end suite cannot run" >&2
  status=1
else
  bash tests/e2e/run.sh "$BUILD" 2>&1 | tee "$logs/e2e" || status=1
  # node's spec reporter ends with the counts ("ℹ tests 50", "ℹ skipped 0", ...).
  if ! grep -q '^ℹ tests [1-9]' "$logs/e2e"; then
    echo "test: the end-to-end suite ran no test" >&2
    status=1
  elif ! grep -q '^ℹ skipped 0$' "$logs/e2e"; then
    echo "test: end-to-end tests were skipped ($(grep '^ℹ skipped' "$logs/e2e"))" >&2
    status=1
  fi
fi
exit $status
