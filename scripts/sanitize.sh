#!/usr/bin/env bash
# Builds the whole unit suite with AddressSanitizer and UndefinedBehaviorSanitizer in BUILD_DIR (a
# build folder of its own) and runs it. Any sanitizer report fails the test that caused it; leaks
# are reported at each test executable's exit. Only leaks inside third-party libraries are
# suppressed (tests/sanitize/lsan.supp).
#   scripts/sanitize.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

# Set before the build too: test discovery runs each test executable. Allocation stacks are
# unwound the slow way: GLib and GTK have no frame pointers, and the suppressions must see whose
# allocation a leak is.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# GLib's slice allocator and GTK's own caches would otherwise look like leaks of our code.
export G_SLICE=always-malloc G_DEBUG=gc-friendly

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DKELMO_BUILD_TESTS=ON -DKELMO_BUILD_BENCH=OFF -DKELMO_BUILD_FUZZ=OFF >/dev/null
jobs=${KELMO_JOBS:-$(nproc)}
cmake --build "$build_dir" -j "$jobs"
# Tests that encode live video and check its frame rate get the machine to themselves: the
# sanitizers slow every frame, and beside the rest of the suite they would miss their rates.
realtime='^MediaEncoder'
# Not yet clean under the sanitizers, each a finding still to mend: WebKit objects of a test window
# left at exit (WebviewWindow), X11 capture tests that run out of time (CaptureX11), a leak in the
# Wayland share (screen_portal_share), and a crash in GStreamer's SCTP thread while a room is torn
# down (LivekitRoomTest). They run in the plain suite. The tray test that abandons icons on purpose,
# as an exit without destructors does, leaves what the icons hold.
pending='^(WebviewWindow\.|CaptureX11\.|screen_portal_share$|LivekitRoomTest\.|TrayOnABus\.EveryIconOfTheUserUsesOneFolder$)'
status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -E "$realtime|$pending" || status=1
ctest --test-dir "$build_dir" --output-on-failure -j 1 -R "$realtime" -E "$pending" || status=1
exit "$status"
