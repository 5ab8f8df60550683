#!/usr/bin/env bash
# Builds the fuzz targets with clang in BUILD_DIR (a build folder of their own) and runs each for
# SECONDS (default 20). Exits non-zero when a target finds a crash, a sanitizer report, a leak or a
# hang; the input that caused it is left in BUILD_DIR/artifacts/ and its path printed. The runs
# each target made are printed at the end.
#
# Given WORKERS, each target runs as a campaign of that many processes (libFuzzer's fork mode)
# that keeps going after a finding, so that one campaign collects them all. Names after WORKERS
# run only those targets. KELMO_FUZZ_RUNS ends each target after that many runs (SECONDS then only
# bounds it).
#   tests/fuzz/run.sh BUILD_DIR [SECONDS [WORKERS [TARGET...]]]
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS [WORKERS [TARGET...]]]" >&2
  exit 2
fi
build_dir=$(mkdir -p "$1" && cd "$1" && pwd)
seconds=${2:-20}
workers=${3:-}
shift $(($# < 3 ? $# : 3))
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# target, its seeds/ and .dict name, the longest input it takes
targets=(
  "rpc_request_fuzz rpc 32768"
  "json_fuzz json 16384"
  "url_fuzz url 4096"
  "steam_fuzz steam 16384"
  "process_fuzz process 8192"
  "window_state_fuzz window_state 8192"
  "updater_fuzz updater 65536"
  "livekit_signal_fuzz livekit_signal 65536"
)
if [ $# -gt 0 ]; then
  chosen=()
  for name in "$@"; do
    found=
    for t in "${targets[@]}"; do
      if [ "${t%% *}" = "$name" ]; then chosen+=("$t"); found=1; fi
    done
    [ -n "$found" ] || { echo "unknown fuzz target: $name" >&2; exit 2; }
  done
  targets=("${chosen[@]}")
fi

command -v clang++ >/dev/null || { echo "clang++ is missing (libFuzzer needs clang)" >&2; exit 1; }
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKELMO_BUILD_FUZZ=ON -DKELMO_BUILD_TESTS=OFF -DKELMO_BUILD_BENCH=OFF >/dev/null
fi
names=()
for t in "${targets[@]}"; do names+=("${t%% *}"); done
cmake --build "$build_dir" --target "${names[@]}"

# Leaks are findings too; a report stops the run at once.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build_dir/artifacts"
status=0
summary=()
for t in "${targets[@]}"; do
  read -r name short max_len <<<"$t"
  corpus="$build_dir/corpus/$short"
  logs="$build_dir/logs/$short"
  mkdir -p "$corpus" "$logs"
  rm -f "$logs"/*.log
  dict=()
  [ -f "$here/$short.dict" ] && dict=(-dict="$here/$short.dict")
  args=(-max_total_time="$seconds" -runs="${KELMO_FUZZ_RUNS:--1}" -max_len="$max_len" -timeout=10
        -rss_limit_mb=2048
        "${dict[@]}" -artifact_prefix="$build_dir/artifacts/$short-" -print_final_stats=1)
  echo "== $name: $seconds s, ${workers:-1} worker(s)"
  before=$(find "$build_dir/artifacts" -type f | wc -l)
  started=$SECONDS
  rc=0
  if [ -n "$workers" ]; then
    (cd "$logs" && "$build_dir/tests/fuzz/$name" -fork="$workers" -ignore_crashes=1 \
      -ignore_timeouts=1 -ignore_ooms=1 "${args[@]}" "$corpus" "$here/seeds/$short") \
      >"$logs/fork.log" 2>&1 || rc=$?
    # The parent's last progress line counts the runs of all its workers.
    runs=$(awk '/^#[0-9]+: cov:/ { n = substr($1, 2) + 0 } END { print n + 0 }' "$logs/fork.log")
  else
    "$build_dir/tests/fuzz/$name" "${args[@]}" "$corpus" "$here/seeds/$short" \
      >"$logs/fuzz.log" 2>&1 || rc=$?
    runs=$(awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }' "$logs/fuzz.log")
  fi
  after=$(find "$build_dir/artifacts" -type f | wc -l)
  if [ "$rc" -ne 0 ] || [ "$after" -ne "$before" ]; then
    status=1
    grep -h -B2 -A25 "ERROR: \|fuzz check failed\|runtime error" "$logs"/*.log | head -n 80 >&2 || true
    found=$(grep -ho "Test unit written to [^ ]*" "$logs"/*.log | sed 's/Test unit written to //' | sort -u)
    echo "$name: FINDING (exit $rc); input: ${found:-see $build_dir/artifacts}; logs: $logs" >&2
    summary+=("$name: FAILED after $runs runs")
  else
    summary+=("$name: $runs runs in $((SECONDS - started)) s (${workers:-1} worker(s))")
  fi
done
printf '%s\n' "${summary[@]}"
exit "$status"
