#!/usr/bin/env bash
# The Wayland capturer against a real desktop: a headless GNOME Shell (its own mutter with one
# 1280×720 virtual monitor), PipeWire with WirePlumber, xdg-desktop-portal with the GNOME back-end,
# each run on a private D-Bus session bus, a private system bus and a private XDG_RUNTIME_DIR, as
# a user that is not root (GNOME Shell refuses root). The portal's dialog is answered with the
# pointer of a compositor remote-desktop session.
#
# With --share, screen sharing on that desktop instead: the share probe starts and stops shares
# through the screen-sharing commands into the test LiveKit peer. Everything then runs in a
# private network namespace whose only addresses are 127.0.0.1 and, on a veth, 127.0.0.3 (no ICE
# candidate is gathered on a loopback device).
#
#   capture_portal_session.sh [--share] PROBE WINDOW [SHARE_PROBE]
set -euo pipefail

inner=""
if [ "${1:-}" = "--inner" ]; then
  inner=$2
  shift 2
fi
set_name=capture
if [ "${1:-}" = "--share" ]; then
  set_name=share
  shift
fi
PROBE=$(readlink -f "$1")
WINDOW=$(readlink -f "$2")
SHARE_PROBE=$(readlink -f "${3:-/nonexistent}")
SELF=$(readlink -f "$0")
RED="200,40,40"

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -z "$inner" ]; then
  missing=()
  tools=(gnome-shell pipewire wireplumber dbus-run-session dbus-daemon gdbus gsettings
         dbus-update-activation-environment runuser timeout)
  [ "$set_name" = capture ] || tools+=(unshare ip node)
  for tool in "${tools[@]}"; do
    command -v "$tool" > /dev/null || missing+=("$tool")
  done
  for file in /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome \
              /usr/share/xdg-desktop-portal/portals/gnome.portal; do
    [ -e "$file" ] || missing+=("$file")
  done
  [ ${#missing[@]} -eq 0 ] || fail "missing: ${missing[*]} (scripts/install-deps.sh --test)"
  [ -x "$PROBE" ] || fail "no probe at $PROBE"
  [ -x "$WINDOW" ] || fail "no test window program at $WINDOW"
  if [ "$set_name" = share ]; then
    [ -x "$SHARE_PROBE" ] || fail "no share probe at $SHARE_PROBE"
    peer_modules=$(dirname "$SELF")/../peers/livekit-sfu/node_modules
    [ -d "$peer_modules" ] ||
      fail "the LiveKit peer's npm packages are missing (tests/peers/livekit-sfu/ensure-deps.sh)"
    if [ -z "${KELMO_PORTAL_NETNS:-}" ]; then
      # Root needs no user namespace; anyone else is mapped to root in one for the network set-up
      # and back to their own id for the desktop.
      ns=(unshare --net)
      [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net)
      "${ns[@]}" true 2> /dev/null || fail "cannot enter a private network namespace (${ns[*]})"
      exec env KELMO_PORTAL_NETNS="$(id -u):$(id -g)" "${ns[@]}" -- \
        bash "$SELF" --share "$PROBE" "$WINDOW" "$SHARE_PROBE"
    fi
    echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6
    echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6
    ip link set lo up
    ip link add kelmo0 type veth peer name kelmo1
    ip addr add 127.0.0.3/32 dev kelmo0
    ip link set kelmo0 up
    ip link set kelmo1 up
  fi

  WORK=$(mktemp -d /tmp/kelmo-capture-portal.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
  RUN_AS=()
  if [ -n "${KELMO_PORTAL_NETNS:-}" ] && [ "${KELMO_PORTAL_NETNS%%:*}" -ne 0 ]; then
    # Inside the user namespace of --share: back to the caller's own ids.
    RUN_AS=(unshare --user --map-user="${KELMO_PORTAL_NETNS%%:*}"
            --map-group="${KELMO_PORTAL_NETNS#*:}" --)
  elif [ "$(id -u)" -eq 0 ]; then
    USER_NAME=kelmo-capture
    # Another run may be creating it at the same time.
    id "$USER_NAME" > /dev/null 2>&1 ||
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
        "$USER_NAME" || id "$USER_NAME" > /dev/null 2>&1 || fail "cannot create the user $USER_NAME"
    chown "$USER_NAME:" "$WORK"
    RUN_AS=(runuser -u "$USER_NAME" --)
  fi
  chmod 700 "$WORK"

  # One fresh desktop per scenario, so that no restore token or dialog state carries over.
  stack() {
    local scenario=$1 rt="$WORK/$1"
    mkdir -p "$rt/home"
    [ -z "${USER_NAME:-}" ] || chown -R "$USER_NAME:" "$rt"
    chmod 700 "$rt"
    timeout 120 "${RUN_AS[@]}" env -i PATH=/usr/bin:/bin HOME="$rt/home" XDG_RUNTIME_DIR="$rt" \
      XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland LANG=C.UTF-8 \
      dbus-run-session -- "$SELF" --inner "$scenario" "$PROBE" "$WINDOW" "$SHARE_PROBE" \
      > "$rt/out" 2> "$rt/err" || true
    if ! grep -q '^done$' "$rt/out"; then
      tail -n 40 "$rt/out" "$rt/err" "$rt"/*.log >&2 || true
      fail "$scenario: the desktop did not run to the end"
    fi
    [ -z "${KELMO_TEST_VERBOSE:-}" ] || sed "s/^/  $scenario: /" "$rt/out" >&2
    cat "$rt/out"
  }
  line() { sed -n "${2}p" <<< "$(grep -E "^$3" <<< "$1")"; }
  field() { awk -v n="$2" '{print $n}' <<< "$1"; }
  # Whether R,G,B lies within 16 of each channel of R2,G2,B2 (a video codec went in between).
  near() {
    local a b i
    IFS=, read -ra a <<< "$1"
    IFS=, read -ra b <<< "$2"
    for i in 0 1 2; do
      [ "${a[$i]:-999}" -ge $((b[i] - 16)) ] && [ "${a[$i]:-999}" -le $((b[i] + 16)) ] || return 1
    done
  }
  # The events of share N, as one line.
  events_of() { grep "^event $2 " <<< "$1" | cut -d' ' -f3- | paste -sd' ' -; }

  LIVE='{"live":true,"reason":""}'
  share_checks() {
    local out p w h n events
    # A monitor chosen in the dialog; then replaced by a share of the same source with the kept
    # restore token (no dialog is answered, so one must not open), scaled into the requested
    # bounds, and stopped; then once more with the token that share handed back.
    out=$(stack share-monitor)
    local stopped='{"live":false,"reason":"stopped"}' replaced='{"live":false,"reason":"replaced"}'
    # Per share: the size the peer decodes, then the events the page gets meanwhile.
    local -A expect=([1]="1280 720 $LIVE" [2]="960 540 $replaced $LIVE $stopped"
                     [3]="1280 720 $LIVE $stopped")
    for n in 1 2 3; do
      [ "$(line "$out" $n answer)" = "answer $n null" ] ||
        fail "share monitor: start $n failed: $out"
      read -r w h events <<< "${expect[$n]}"
      p=$(line "$out" $n peer)
      [ "$(field "$p" 3) $(field "$p" 4) $(field "$p" 6)" = "$w $h [\"${w}x$h\"]" ] ||
        fail "share monitor: share $n did not reach the peer as ${w}×$h: $out"
      near "$(field "$p" 5)" "$RED" || fail "share monitor: share $n lacks the window: $p"
      [ "$(events_of "$out" $n)" = "$events" ] || fail "share monitor: events of share $n: $out"
    done
    grep -qx "left 3 left" <<< "$out" || fail "share monitor: still in the room: $out"
    echo "ok: share of the monitor decoded at 1280×720; replaced and shared again with no dialog"

    # A window chosen in the dialog: the peer decodes its cropped picture (rounded down to even
    # sides); closing the window ends the share with "source-closed".
    out=$(stack share-window)
    [ "$(line "$out" 1 answer)" = "answer 1 null" ] || fail "share window: the start failed: $out"
    w=$(field "$(line "$out" 1 captured)" 3); h=$(field "$(line "$out" 1 captured)" 4)
    [ "$w" != none ] && [ "$w" -ge 600 ] && [ "$w" -lt 1280 ] && [ "$h" -ge 400 ] &&
      [ "$h" -lt 720 ] || fail "share window: the capture is not the window's: $out"
    p=$(line "$out" 1 peer)
    [ "$(field "$p" 3) $(field "$p" 4)" = "$((w & ~1)) $((h & ~1))" ] ||
      fail "share window: the peer did not decode the window's $((w & ~1))×$((h & ~1)): $out"
    near "$(field "$p" 5)" "$RED" || fail "share window: not the window's colour: $p"
    [ "$(events_of "$out" 1)" = "$LIVE {\"live\":false,\"reason\":\"source-closed\"}" ] ||
      fail "share window: closing the window did not end the share as source-closed: $out"
    [ "$(line "$out" 1 left)" = "left 1 left" ] || fail "share window: still in the room: $out"
    echo "ok: share of a window decoded at its $((w & ~1))×$((h & ~1)), ended when it closed"

    # The picker's listing (thumbnails asked for) opens no dialog: one screen, no windows, no
    # picture. A window id finds nothing. Then the dialog cancelled: the share that went live ends
    # as "source-closed" and leaves the room.
    out=$(stack share-cancel)
    local listing='[{"id":"screen:0","kind":"screen","title":"Screen 1","thumb":null}]'
    [ "$(line "$out" 1 sources)" = "sources $listing" ] || fail "share cancel: the listing: $out"
    [ "$(line "$out" 1 answer)" = "answer 1 error That screen or window is gone." ] &&
      [ -z "$(events_of "$out" 1)" ] || fail "share cancel: a window id: $out"
    [ "$(line "$out" 2 answer)" = "answer 2 null" ] || fail "share cancel: the start: $out"
    [ "$(line "$out" 2 captured)" = "captured 2 none" ] || fail "share cancel: a frame came: $out"
    [ "$(events_of "$out" 2)" = "$LIVE {\"live\":false,\"reason\":\"source-closed\"}" ] ||
      fail "share cancel: the cancelled dialog did not end the share as source-closed: $out"
    grep -qx "left 2 left" <<< "$out" || fail "share cancel: still in the room: $out"
    echo "ok: the listing opens no dialog, a window id finds nothing, a cancelled dialog ends the" \
      "share as source-closed"
  }

  if [ "$set_name" = share ]; then
    share_checks
    exit 0
  fi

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
scenario=$inner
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
# The shares look for the test window in the middle of the monitor's picture.
[[ $scenario != share-* ]] || gsettings set org.gnome.mutter center-new-windows true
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
  share-monitor)
    "$SHARE_PROBE" --before "$LEAVE_OVERVIEW" --share "$FIRST_ROW+$SHARE" --end keep \
      --share - --bounds 960,540 --end stop --share - --end stop
    ;;
  share-window)
    "$SHARE_PROBE" --before "$LEAVE_OVERVIEW" --share "$WINDOWS_TAB+$FIRST_ROW+$SHARE" \
      --end "kill:$window"
    ;;
  share-cancel)
    "$SHARE_PROBE" --before "$LEAVE_OVERVIEW" --list thumbs --share - --source window:0 \
      --end wait --share "$CANCEL" --end wait
    ;;
esac
echo done
