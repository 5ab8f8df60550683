#!/usr/bin/env bash
# Screen sharing's figures side by side, from one run of the capture and LiveKit benchmarks:
#  - per frame, a 2560×1440 screen into 1280×720 through the capturer and on_capture_frame, next to
#    a bare MIT-SHM grab plus libyuv's conversion and scaling;
#  - a 1920×1080, 30 fps, 6 Mbit/s share into the LiveKit test peer fed by the capture thread, next
#    to the same share fed with synthetic frames: the client's CPU per second, decode rate,
#    bitrate and push-to-decode delay;
#  - the picker's listing with thumbnails of ten windows.
# The per-frame and listing figures are medians of five repetitions.
#   bench/screen_share.sh BUILD_DIR        (each share streams for 10 s after 3 s of warm-up)
# Figures only. Needs Xvfb, openbox and node (for the test peer).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
for tool in Xvfb openbox node; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh --test)" >&2; exit 1; }
done
cmake --build "$build" --target kelmo_capture_bench kelmo_livekit_bench >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/kelmo_capture_bench" --benchmark_format=json --benchmark_out="$tmp/capture.json" \
  --benchmark_filter='SharePath_1440pTo720p|BareShmGrab/convert:1|ListSourcesWithThumbnails' \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true >/dev/null
"$build/bench/kelmo_livekit_bench" --benchmark_format=json --benchmark_out="$tmp/share.json" \
  --benchmark_filter='ScreenShare1080p30' >/dev/null

node - "$tmp/capture.json" "$tmp/share.json" <<'EOF'
const fs = require('node:fs');
const runs = process.argv.slice(2).flatMap((f) => JSON.parse(fs.readFileSync(f, 'utf8')).benchmarks);
// A benchmark's run, or the median of its repetitions.
const find = (part) => {
  const r = runs.find((b) => b.name.includes(part) && (b.run_type !== 'aggregate' || b.aggregate_name === 'median'));
  if (!r) throw new Error(`no result for ${part}`);
  if (r.error_occurred) throw new Error(`${r.name}: ${r.error_message}`);
  return r;
};
const ms = (r) => r.real_time * { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[r.time_unit];
const f = (n, d = 2) => (typeof n === 'number' ? n.toFixed(d) : '—');

const bare = find('BareShmGrab/convert:1');
console.log('2560×1440 screen into 1280×720, per frame (median of 5 runs)');
console.log(`  bare MIT-SHM grab + libyuv convert + scale${' '.repeat(16)}${f(ms(bare))} ms`);
for (const [arg, label] of [['pointer:0', 'no pointer'], ['pointer:1', 'pointer drawn, as shares do']]) {
  const path = find(`SharePath_1440pTo720p/${arg}`);
  console.log(`  capturer + on_capture_frame, ${label.padEnd(29)}${f(ms(path))} ms = ${f(ms(path) / ms(bare))}× (aim: at most 1.2×)`);
}

const synthetic = find('BM_ScreenShare1080p30');
const captured = find('BM_CapturedScreenShare1080p30');
console.log('\n1920×1080, 30 fps, 6 Mbit/s share into the test peer      synthetic   captured');
const row = (label, key, d = 2) => console.log(`  ${label.padEnd(52)}${f(synthetic[key], d).padStart(9)}${f(captured[key], d).padStart(11)}`);
row('client CPU, s per s', 'client_cpu_s_per_s');
row('decoded frames per s', 'decoded_fps', 1);
row('received bitrate, Mbit/s', 'bitrate_Mbps');
row('capture thread CPU, s per s', 'capture_thread_cpu_s_per_s');
row('stamp-to-decode delay p50, ms', 'delay_p50_ms', 0);
row('stamp-to-decode delay p95, ms', 'delay_p95_ms', 0);
row('stamp-to-decode delay max, ms', 'delay_max_ms', 0);
row('  of which painted-to-pushed p50, ms', 'paint_to_push_p50_ms', 0);
row('  of which painted-to-pushed p95, ms', 'paint_to_push_p95_ms', 0);
const push = (q) => captured[`delay_${q}_ms`] - captured[`paint_to_push_${q}_ms`];
console.log(`  captured share's push-to-decode delay, about: p50 ${f(push('p50'), 0)} ms, p95 ${f(push('p95'), 0)} ms (aim: under 100 ms)`);
console.log(`  capture thread's CPU = ${f((captured.capture_thread_cpu_s_per_s / synthetic.client_cpu_s_per_s) * 100, 1)} % of the synthetic share's client CPU;`);
console.log(`  whole client ${f((captured.client_cpu_s_per_s / synthetic.client_cpu_s_per_s - 1) * 100, 1)} % against it (aim: capture adds at most 15 %)`);
console.log('  (the synthetic share stamps at push time; the captured one when painted, before the grab)');

const list = find('ListSourcesWithThumbnails');
console.log(`\nscreen_sources with thumbnails, 1 screen and 10 windows: ${f(ms(list), 0)} ms, median of 5 (aim: under 1000 ms)`);
EOF
