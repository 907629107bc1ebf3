#!/bin/sh
# The current end-to-end flow: runs against a fresh machine root. With a
# display (X11 or Wayland) the console opens on it with a soft key plugged
# in; without one the windowless road runs.
set -e
BUILD=${1:-build}
ROOT=$(mktemp -d /tmp/vandu-machine.XXXXXX)
export VANDU_MACHINE="$ROOT"
echo "machine root: $ROOT"
# The machine stops and its root goes when the script ends (never into a
# mount still left inside it).
trap '"$BUILD/bin/vmachine" stop >/dev/null 2>&1 || true; rm -rf --one-file-system "$ROOT"' EXIT
if [ ! -x "$BUILD/bin/vmachine" ]; then
  echo "no machine tool built yet"
  exit 0
fi
if [ -n "$DISPLAY$WAYLAND_DISPLAY" ] && [ -x "$BUILD/bin/nimbra" ] && [ -x "$BUILD/bin/SoftKeyPlug" ]; then
  echo "the console nimbra opens on your display; a soft key (account \"demo\", password demo2024) arrives"
  echo "once it has started the service. Create a box with 添加保险箱, open its drive, hide the window with"
  echo "隐藏; close the console with Ctrl-C here (the key leaves, the machine stops)."
  "$BUILD/bin/nimbra" &
  CONSOLE=$!
  printf 'demo2024\n' | "$BUILD/bin/SoftKeyPlug" demo &
  PLUG=$!
  trap 'kill $PLUG $CONSOLE 2>/dev/null; "$BUILD/bin/vmachine" stop' INT TERM
  wait $CONSOLE || true
  kill $PLUG 2>/dev/null || true
  "$BUILD/bin/vmachine" stop
else
  "$BUILD/bin/vmachine" demo
  echo
  echo "To see the console nimbra, run this command where a display is available (DISPLAY or"
  echo "WAYLAND_DISPLAY set), or under a virtual one: xvfb-run -a sh scripts/run.sh"
fi
