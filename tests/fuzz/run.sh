#!/usr/bin/env bash
# Builds the fuzz targets with clang in BUILD_DIR (a build folder of their own) and runs each for
# SECONDS. Exits non-zero when a target finds a crash, a sanitizer report or a hang; the input
# that caused it is left in BUILD_DIR/artifacts/.
#   tests/fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELMO_BUILD_FUZZ=ON -DKELMO_BUILD_TESTS=OFF -DKELMO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target rpc_request_fuzz

mkdir -p "$build_dir/artifacts" "$build_dir/corpus/rpc"
status=0
"$build_dir/tests/fuzz/rpc_request_fuzz" \
  -max_total_time="$seconds" -max_len=32768 -timeout=10 \
  -dict="$here/rpc.dict" -artifact_prefix="$build_dir/artifacts/rpc-" -print_final_stats=1 \
  "$build_dir/corpus/rpc" "$here/seeds/rpc" || status=$?
if [ "$status" -ne 0 ]; then
  echo "rpc_request_fuzz: finding (exit $status); see $build_dir/artifacts/" >&2
fi
bash "$here/updater.sh" "$build_dir" "$seconds" || status=$?
exit "$status"
