#!/bin/sh
# A test whose program is missing from PATH fails and names it; KELMO_ALLOW_SKIP=1 makes it a
# skip. Shown on a GoogleTest test that runs xdotool and on the shell wrapper.
#   support_tools_test.sh TRAY_TEST_BINARY REQUIRE_TOOLS_SH
set -u
tray_test=$1
require=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/kelmo-tools-XXXXXX")
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

command -v xdotool >/dev/null || fail "xdotool is not on PATH to begin with"

# PATH as it is, less xdotool: a folder of links to every other program on it.
mkdir "$dir/bin"
IFS=:
for folder in $PATH; do
  for program in "$folder"/*; do
    name=${program##*/}
    [ "$name" = xdotool ] && continue
    [ -x "$program" ] && [ ! -e "$dir/bin/$name" ] && ln -s "$program" "$dir/bin/$name"
  done
done
unset IFS

# expect WHAT CODE TEXT COMMAND...: COMMAND, run without xdotool, ends with CODE and says TEXT.
expect() {
  what=$1 code=$2 text=$3
  shift 3
  PATH=$dir/bin "$@" >"$dir/out" 2>&1
  got=$?
  if [ "$got" -ne "$code" ] || ! grep -qF -- "$text" "$dir/out"; then
    fail "$what: exit $got (wanted $code), output without \"$text\":"
    cat "$dir/out" >&2
  fi
}

gtest="--gtest_filter=TrayInXEmbedHost.IconDocksInTheHost"
expect "GoogleTest" 1 "missing xdotool on PATH" env -u KELMO_ALLOW_SKIP "$tray_test" "$gtest"
expect "GoogleTest, skips allowed" 0 "[  SKIPPED ]" env KELMO_ALLOW_SKIP=1 "$tray_test" "$gtest"
expect "wrapper" 1 "missing xdotool on PATH" env -u KELMO_ALLOW_SKIP sh "$require" trayer xdotool -- true
expect "wrapper, skips allowed" 77 "missing xdotool on PATH" env KELMO_ALLOW_SKIP=1 sh "$require" xdotool -- true
expect "wrapper, nothing missing" 0 "ran" env -u KELMO_ALLOW_SKIP sh "$require" sh -- echo ran
[ "$failures" -eq 0 ]
