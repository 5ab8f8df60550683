#!/usr/bin/env bash
# Builds and runs the updater's fuzz target for SECONDS in BUILD_DIR, configured by run.sh.
#   tests/fuzz/updater.sh BUILD_DIR SECONDS
set -euo pipefail
build_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)

cmake --build "$build_dir" --target updater_fuzz
mkdir -p "$build_dir/artifacts" "$build_dir/corpus/updater"
status=0
"$build_dir/tests/fuzz/updater_fuzz" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -dict="$here/updater.dict" -artifact_prefix="$build_dir/artifacts/updater-" -print_final_stats=1 \
  "$build_dir/corpus/updater" "$here/seeds/updater" || status=$?
if [ "$status" -ne 0 ]; then
  echo "updater_fuzz: finding (exit $status); see $build_dir/artifacts/" >&2
fi
exit "$status"
