#!/usr/bin/env bash
# Start-up of kelmo-client next to a bare WebKitGTK window showing the same start page.
#   bench/startup/run.sh BUILD_DIR [RUNS=5]
# For each program: time from exec until the start page's logo is on screen, and resident memory
# (RSS and PSS) of the main process and of its WebKit web and network processes, sampled
# SETTLE_S seconds (default 1) after paint. "cold" launches get a fresh HOME and XDG folders;
# "warm" launches reuse one HOME that an uncounted launch has filled first. Every launch gets its
# own session bus and runtime folder (the client hands over to a running instance over D-Bus).
# Everything runs on a private Xvfb; no network is needed (the page shows its offline block).
# Environment: SETTLE_S (default 1), POLL_US (sleep between screen grabs, default 250),
# TIMEOUT_MS (per launch, default 30000).
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [RUNS]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
runs=${2:-5}
case $runs in '' | *[!0-9]* | 0) echo "RUNS must be a positive number" >&2; exit 2 ;; esac
settle=${SETTLE_S:-1}
poll_us=${POLL_US:-250}
timeout_ms=${TIMEOUT_MS:-30000}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
client="$build/src/main/kelmo-client"
page_html="$build/src/lib/context_gen/dist/index.html"
page_icon="$root/dist/icon.png"

for tool in Xvfb dbus-daemon cc pkg-config; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

if ! log=$(cmake --build "$build" --target kelmo-client 2>&1); then
  echo "$log" >&2
  exit 1
fi
[ -f "$page_html" ] || { echo "no built start page at $page_html" >&2; exit 1; }

tmp=$(mktemp -d /tmp/kelmo-startup.XXXXXX)
# Every process started here carries this variable with a per-launch value, so that cleanup can
# find exactly our processes, including ones that reparented away (e.g. bus-activated services).
tag="kelmo-startup-$$-$RANDOM"
tag_var=KELMO_STARTUP_BENCH

# Pids whose environment holds $tag_var with a value starting with $1.
tagged_pids() {
  local p
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    grep -qz "^$tag_var=$1" "/proc/$p/environ" 2>/dev/null && echo "$p"
  done
  return 0
}

# Ends every process tagged with prefix $1: TERM, up to 5 s of grace, then KILL.
end_tagged() {
  local pids i
  pids=$(tagged_pids "$1")
  [ -z "$pids" ] && return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for i in $(seq 50); do
    pids=$(tagged_pids "$1")
    [ -z "$pids" ] && return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  sleep 0.2
}

cleaned=0
cleanup() {
  [ $cleaned = 1 ] && return
  cleaned=1
  end_tagged "$tag-"
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM HUP

# Helpers, built out of the tree.
# shellcheck disable=SC2046 # pkg-config's flags are meant to split
cc -O2 -Wall -o "$tmp/paintwait" "$here/paintwait.c" $(pkg-config --cflags --libs x11)
# shellcheck disable=SC2046
cc -O2 -Wall -o "$tmp/bare" "$here/bare.c" $(pkg-config --cflags --libs webkit2gtk-4.1)
mkdir -p "$tmp/page"
cp "$page_html" "$page_icon" "$tmp/page/"
bare_uri="file://$tmp/page/index.html"

# A private X server on a display it picks itself.
exec 3>"$tmp/display"
env "$tag_var=$tag-x" Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
  >"$tmp/xvfb.log" 2>&1 &
exec 3>&-
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start:" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
display=":$(tr -d '\n' <"$tmp/display")"

new_home() {
  local h
  h=$(mktemp -d "$tmp/home.XXXXXX")
  mkdir -p "$h/.config" "$h/.cache" "$h/.local/share" "$h/.local/state"
  echo "$h"
}

# kB from a /proc file line "Key:  N kB"; 0 when the process has gone.
proc_kb() { awk -v k="$2:" '$1 == k { print $2; f = 1 } END { if (!f) print 0 }' "$1" 2>/dev/null || echo 0; }

launch_no=0
# launch KIND HOME: one launch; sets $figures to
# "ms poll_period_us mainRSS mainPSS webRSS webPSS netRSS netPSS".
figures=
launch() {
  local kind=$1 home=$2 rt out ltag dbus_pid pw_pid result ms pid poll_period p comm
  launch_no=$((launch_no + 1))
  ltag="$tag-$launch_no"
  rt=$(mktemp -d "$tmp/run.XXXXXX")
  chmod 700 "$rt"
  out="$rt/paint"
  local -a envs=(env -i "$tag_var=$ltag" PATH="$PATH" LANG=C.UTF-8 DISPLAY="$display" GDK_BACKEND=x11
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
    XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state"
    XDG_RUNTIME_DIR="$rt" DBUS_SESSION_BUS_ADDRESS="unix:path=$rt/bus")
  local -a cmd
  if [ "$kind" = ours ]; then cmd=("$client"); else cmd=("$tmp/bare" "$bare_uri"); fi

  "${envs[@]}" dbus-daemon --session --nofork --address="unix:path=$rt/bus" >"$rt/dbus.log" 2>&1 &
  dbus_pid=$!
  for _ in $(seq 100); do [ -S "$rt/bus" ] && break; sleep 0.02; done
  [ -S "$rt/bus" ] || { echo "dbus-daemon did not start" >&2; cat "$rt/dbus.log" >&2; return 1; }

  "${envs[@]}" "$tmp/paintwait" -t "$timeout_ms" -i "$poll_us" -- "${cmd[@]}" \
    >"$out" 2>"$rt/stderr" &
  pw_pid=$!
  while [ ! -s "$out" ] && kill -0 "$pw_pid" 2>/dev/null; do sleep 0.05; done
  sleep 0.05
  result=$(head -1 "$out" 2>/dev/null || true)
  if [ "${result%% *}" != painted ]; then
    echo "$kind launch $launch_no: ${result:-paintwait failed}" >&2
    sed 's/^/  | /' "$rt/stderr" >&2
    return 1
  fi
  read -r _ ms pid _ poll_period <<<"$result"
  sleep "$settle"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "$kind launch $launch_no: the program exited after painting" >&2
    sed 's/^/  | /' "$rt/stderr" >&2
    return 1
  fi
  local main_rss main_pss web_rss=0 web_pss=0 net_rss=0 net_pss=0
  main_rss=$(proc_kb "/proc/$pid/status" VmRSS)
  main_pss=$(proc_kb "/proc/$pid/smaps_rollup" Pss)
  for p in $(tagged_pids "$ltag"); do
    comm=$(cat "/proc/$p/comm" 2>/dev/null || true)
    case $comm in
      WebKitWebProces*)
        web_rss=$((web_rss + $(proc_kb "/proc/$p/status" VmRSS)))
        web_pss=$((web_pss + $(proc_kb "/proc/$p/smaps_rollup" Pss))) ;;
      WebKitNetwork*)
        net_rss=$((net_rss + $(proc_kb "/proc/$p/status" VmRSS)))
        net_pss=$((net_pss + $(proc_kb "/proc/$p/smaps_rollup" Pss))) ;;
      WebKit*) echo "note: $kind launch $launch_no also runs $comm (not counted)" >&2 ;;
    esac
  done
  if grep -q "Failed to setup app" "$rt/stderr"; then
    echo "$kind launch $launch_no: $(grep -m1 "Failed to setup app" "$rt/stderr")" >&2
    return 1
  fi

  kill -TERM "$pw_pid" 2>/dev/null || true
  wait "$pw_pid" 2>/dev/null || true
  kill -TERM "$dbus_pid" 2>/dev/null || true
  wait "$dbus_pid" 2>/dev/null || true
  end_tagged "$ltag"
  rm -rf "$rt"
  figures="$ms $poll_period $main_rss $main_pss $web_rss $web_pss $net_rss $net_pss"
}

declare -A rows
record() {  # record VARIANT FIGURES
  rows[$1]+="$2"$'\n'
  printf '  %-10s %s\n' "$1" "$2" >&2
}

ours_warm=$(new_home)
bare_warm=$(new_home)
echo "display $display; priming the warm homes (uncounted)" >&2
launch ours "$ours_warm" || exit 1
launch bare "$bare_warm" || exit 1

echo "runs: ms poll_period_us main_rss main_pss web_rss web_pss net_rss net_pss (kB)" >&2
for i in $(seq "$runs"); do
  # Alternate which program goes first, so neither always follows the other.
  if [ $((i % 2)) = 1 ]; then order="ours bare"; else order="bare ours"; fi
  for kind in $order; do
    h=$(new_home)
    launch "$kind" "$h" || exit 1
    record "$kind cold" "$figures"
    rm -rf "$h"
  done
  for kind in $order; do
    if [ "$kind" = ours ]; then h=$ours_warm; else h=$bare_warm; fi
    launch "$kind" "$h" || exit 1
    record "$kind warm" "$figures"
  done
done

# Median or minimum of the numbers on stdin.
stat_col() {
  sort -g | awk -v want="$1" '{ v[NR] = $1 } END {
    if (want == "min") print v[1]
    else if (NR % 2) print v[(NR + 1) / 2]
    else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
col() { awk -v c="$1" 'NF { print $c }'; }
mib() { awk '{ printf "%.1f", $1 / 1024 }'; }

echo
echo "kelmo-client vs bare WebKitGTK, $runs runs each, Xvfb 1920x1080, memory ${settle}s after paint"
echo "paint: exec -> logo pixels at the window centre, median / min ms, found by XGetImage polls"
echo "  of the root window; poll = mean poll period, the timing resolution"
echo "memory: median MiB; web = WebKitWebProcess, net = WebKitNetworkProcess, total = PSS of all three"
printf '%-10s %8s %8s %6s %9s %9s %9s %9s %9s %9s %10s\n' variant "paint" "min" "poll" \
  "main RSS" "main PSS" "web RSS" "web PSS" "net RSS" "net PSS" "total PSS"
for v in "ours cold" "ours warm" "bare cold" "bare warm"; do
  data=${rows[$v]}
  med_ms=$(col 1 <<<"$data" | stat_col median)
  min_ms=$(col 1 <<<"$data" | stat_col min)
  poll=$(col 2 <<<"$data" | stat_col median)
  mem=()
  for c in 3 4 5 6 7 8; do mem+=("$(col "$c" <<<"$data" | stat_col median | mib)"); done
  total=$(awk 'NF { print $4 + $6 + $8 }' <<<"$data" | stat_col median | mib)
  printf '%-10s %8.1f %8.1f %6s %9s %9s %9s %9s %9s %9s %10s\n' "$v" "$med_ms" "$min_ms" \
    "${poll}us" "${mem[@]}" "$total"
done
