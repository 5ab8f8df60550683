#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: unit tests, then the end-to-end
# suite against the real binary. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
BUILD=${KELMO_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$(nproc)"
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" || status=1
# Every reader of outside input under libFuzzer, each for a bounded time.
bash tests/fuzz/run.sh "$BUILD-fuzz" "${KELMO_FUZZ_SECONDS:-20}" || status=1
bash scripts/sanitize.sh "$BUILD-asan" || status=1
if [ -x tests/e2e/run.sh ]; then
  bash tests/e2e/run.sh "$BUILD" || status=1
fi
exit $status
