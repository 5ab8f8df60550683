#!/bin/sh
# Runs a test command when every program it needs is on PATH:
#   require-tools.sh TOOL... -- COMMAND [ARGUMENT...]
# A missing program fails the test, naming it. A developer without it may set KELMO_ALLOW_SKIP=1
# to skip instead (exit 77, the tests' SKIP_RETURN_CODE); the test command never does.
missing=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  command -v "$1" >/dev/null 2>&1 || missing="$missing${missing:+, }$1"
  shift
done
[ "${1:-}" = -- ] && shift
if [ -n "$missing" ]; then
  echo "missing $missing on PATH (scripts/install-deps.sh --test installs it)" >&2
  [ "${KELMO_ALLOW_SKIP:-}" = 1 ] && exit 77
  exit 1
fi
exec "$@"
