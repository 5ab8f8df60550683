#!/usr/bin/env bash
# The Wayland capturer against a real desktop: a headless GNOME Shell (its own mutter with one
# 1280×720 virtual monitor), PipeWire with WirePlumber, xdg-desktop-portal with the GNOME back-end,
# each run on a private D-Bus session bus, a private system bus and a private XDG_RUNTIME_DIR, as
# a user that is not root (GNOME Shell refuses root). The portal's dialog is answered with the
# pointer of a compositor remote-desktop session.
#
#   capture_portal_session.sh PROBE WINDOW
set -euo pipefail

PROBE=$(readlink -f "$1")
WINDOW=$(readlink -f "$2")
SELF=$(readlink -f "$0")
RED="200,40,40"

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${3:-}" != "--inner" ]; then
  missing=()
  for tool in gnome-shell pipewire wireplumber dbus-run-session dbus-daemon gdbus gsettings \
              dbus-update-activation-environment runuser timeout; do
    command -v "$tool" > /dev/null || missing+=("$tool")
  done
  for file in /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome \
              /usr/share/xdg-desktop-portal/portals/gnome.portal; do
    [ -e "$file" ] || missing+=("$file")
  done
  [ ${#missing[@]} -eq 0 ] || fail "missing: ${missing[*]} (scripts/install-deps.sh --test)"
  [ -x "$PROBE" ] || fail "no probe at $PROBE"
  [ -x "$WINDOW" ] || fail "no test window program at $WINDOW"

  WORK=$(mktemp -d /tmp/kelmo-capture-portal.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
  RUN_AS=()
  if [ "$(id -u)" -eq 0 ]; then
    USER_NAME=kelmo-capture
    id "$USER_NAME" > /dev/null 2>&1 ||
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
        "$USER_NAME" || fail "cannot create the user $USER_NAME"
    chown "$USER_NAME:" "$WORK"
    RUN_AS=(runuser -u "$USER_NAME" --)
  fi
  chmod 700 "$WORK"

  # One fresh desktop per scenario, so that no restore token or dialog state carries over.
  stack() {
    local scenario=$1 rt="$WORK/$1"
    mkdir -p "$rt/home"
    [ ${#RUN_AS[@]} -eq 0 ] || chown -R "${RUN_AS[2]}:" "$rt"
    chmod 700 "$rt"
    timeout 120 "${RUN_AS[@]}" env -i PATH=/usr/bin:/bin HOME="$rt/home" XDG_RUNTIME_DIR="$rt" \
      XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland LANG=C.UTF-8 \
      dbus-run-session -- "$SELF" "$PROBE" "$WINDOW" --inner "$scenario" \
      > "$rt/out" 2> "$rt/err" || true
    if ! grep -q '^done$' "$rt/out"; then
      tail -n 40 "$rt/err" "$rt"/*.log >&2 || true
      fail "$scenario: the desktop did not run to the end"
    fi
    [ -z "${KELMO_TEST_VERBOSE:-}" ] || sed "s/^/  $scenario: /" "$rt/out" >&2
    cat "$rt/out"
  }
  line() { sed -n "${2}p" <<< "$(grep -E "^$3" <<< "$1")"; }
  field() { awk -v n="$2" '{print $n}' <<< "$1"; }

  # No session bus at all: no capturer, and quickly.
  started=$(date +%s%N)
  out=$(env -i PATH=/usr/bin:/bin WAYLAND_DISPLAY=wayland-0 XDG_RUNTIME_DIR="$WORK" \
    DBUS_SESSION_BUS_ADDRESS=unix:path="$WORK/no-bus" "$PROBE" 2>&1)
  took=$(( ($(date +%s%N) - started) / 1000000 ))
  grep -q '^error none' <<< "$out" || fail "no bus: expected no capturer, got: $out"
  [ "$took" -lt 6000 ] || fail "no bus: creation took $took ms"
  echo "ok: without a session bus there is no capturer ($took ms)"

  # A monitor chosen in the dialog, then the same again with the kept restore token.
  out=$(stack monitor)
  f1=$(line "$out" 1 frame); f2=$(line "$out" 2 frame)
  [ "$(field "$f1" 2) $(field "$f1" 3)" = "1280 720" ] || fail "monitor: first share gave: $out"
  [ "$(field "$f1" 7)" -ge 100000 ] || fail "monitor: the test window is not in the frame: $f1"
  [ "$(line "$out" 1 temporary-first)" = "temporary-first yes" ] ||
    fail "monitor: no temporary error while the dialog was open: $out"
  [ "$(field "$f2" 2) $(field "$f2" 3)" = "1280 720" ] ||
    fail "monitor: the restored share (no dialog answered) gave: $out"
  [ "$(field "$f2" 7)" -ge 200000 ] || fail "monitor: restored frame lacks the window: $f2"
  [ "$(field "$f1" 8)" -ge 20 ] || fail "monitor: the pointer was not drawn into the frame: $f1"
  [ "$(field "$f2" 8)" -eq 0 ] || fail "monitor: the pointer was drawn though not asked for: $f2"
  for closed in $(grep '^closed' <<< "$out" | awk '{print $2}'); do
    [ "$closed" -lt 2000 ] || fail "monitor: closing took $closed ms"
  done
  echo "ok: monitor shared (1280×720 with the window and the pointer), again with no dialog"

  # A window chosen in the screen kind's dialog (cropped to the window), restored once more, and
  # ended for good when the window closes.
  out=$(stack window)
  f1=$(line "$out" 1 frame); f2=$(line "$out" 2 frame)
  [ -n "$f1" ] || fail "window: first share gave: $out"
  w=$(field "$f1" 2); h=$(field "$f1" 3)
  [ "$w" -ge 600 ] && [ "$w" -lt 1280 ] && [ "$h" -ge 400 ] && [ "$h" -lt 720 ] ||
    fail "window: frame of ${w}×${h} is not the window's: $out"
  [ "$(field "$f1" 4),$(field "$f1" 5),$(field "$f1" 6)" = "$RED" ] ||
    fail "window: the frame's centre is not the window's colour: $f1"
  [ "$(field "$f1" 7)" -ge 216000 ] || fail "window: too little of the window: $f1"
  [ "$(field "$f2" 2) $(field "$f2" 3)" = "$w $h" ] ||
    fail "window: the restored share gave: $out"
  grep -q '^ended ' <<< "$out" || fail "window: closing the window did not end the share: $out"
  echo "ok: window shared (${w}×${h}, cropped), restored, ended when the window closed"

  # The window kind: the dialog offers windows only, and the capturer lists nothing.
  out=$(stack window-kind)
  grep -q '^sources 0$' <<< "$out" || fail "window kind: expected an empty list: $out"
  f1=$(line "$out" 1 frame)
  [ "$(field "$f1" 4),$(field "$f1" 5),$(field "$f1" 6)" = "$RED" ] ||
    fail "window kind: expected the window's frame: $out"
  echo "ok: window kind lists nothing and shares the window picked in the dialog"

  # The dialog cancelled: a permanent error. Then a dialog left open while the capturer goes.
  out=$(stack cancel)
  grep -q '^error permanent .*cancelled' <<< "$out" || fail "cancel: expected a permanent error: $out"
  grep -q '^error timeout' <<< "$out" || fail "cancel: the second capture should get no frame: $out"
  for closed in $(grep '^closed' <<< "$out" | awk '{print $2}'); do
    [ "$closed" -lt 2000 ] || fail "cancel: closing took $closed ms"
  done
  echo "ok: a cancelled dialog is a permanent error; a capturer closes with its dialog open"
  exit 0
fi

# --- inside the private session ---
scenario=$4
cd "$XDG_RUNTIME_DIR"
export WAYLAND_DISPLAY=wayland-0
# What the session bus does not take with it when it goes: ended here, by id.
started=()
trap 'kill "${started[@]}" 2> /dev/null; wait' EXIT
dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/system_bus" --nofork --nopidfile \
  > system-bus.log 2>&1 &
started+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/system_bus"
# The top-left hot corner would open the overview under the pointer moves.
gsettings set org.gnome.desktop.interface enable-hot-corners false
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
  XDG_RUNTIME_DIR DBUS_SYSTEM_BUS_ADDRESS
pipewire > pipewire.log 2>&1 &
started+=($!)
wireplumber > wireplumber.log 2>&1 &
started+=($!)
gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x720 > gnome-shell.log 2>&1 &
started+=($!)
gdbus wait --session --timeout 60 org.gnome.Mutter.RemoteDesktop
gdbus wait --session --timeout 60 org.gnome.Mutter.ScreenCast
gdbus wait --session --timeout 60 org.gnome.Shell.Introspect
sleep 1

# The dialog's controls on a 1280×720 monitor (it opens centred, at a fixed size).
CANCEL=at:430,249+click
WINDOWS_TAB=at:568,249+click
FIRST_ROW=at:640,402+click
SHARE_AT=852,249
SHARE=at:$SHARE_AT+click
LEAVE_OVERVIEW=Escape+wait:700  # the shell starts in its overview

"$WINDOW" "Kelmo capture test" 200 40 40 600 400 > window.log 2>&1 &
window=$!
started+=($window)
sleep 1.5
case "$scenario" in
  monitor)
    # The pointer rests on the Share button: drawn into the first share's frames, not the second's.
    "$PROBE" --before "$LEAVE_OVERVIEW" --keys "$FIRST_ROW+$SHARE" --shares 2 --cursor yes,no \
      --colour "$RED" --pointer "${SHARE_AT}" --timeout-ms 20000
    ;;
  window)
    "$PROBE" --before "$LEAVE_OVERVIEW" --keys "$WINDOWS_TAB+$FIRST_ROW+$SHARE" --shares 2 \
      --colour "$RED" --timeout-ms 20000 --watch-ms 8000 > probe.out &
    probe=$!
    # The restored share is streaming: close the shared window under it.
    for _ in $(seq 300); do
      [ "$(grep -c '^frame' probe.out)" -ge 2 ] && break
      sleep 0.1
    done
    kill "$window"
    wait "$probe" || true
    cat probe.out
    ;;
  window-kind)
    "$PROBE" --kind window --before "$LEAVE_OVERVIEW" --keys "$FIRST_ROW+$SHARE" \
      --colour "$RED" --timeout-ms 20000
    ;;
  cancel)
    "$PROBE" --before "$LEAVE_OVERVIEW" --keys "$CANCEL" --timeout-ms 15000
    "$PROBE" --timeout-ms 4000
    ;;
esac
echo done
