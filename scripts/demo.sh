#!/bin/sh
# The current end-to-end flow. With a display (X11 or Wayland) the console
# opens on it with a soft key plugged in; without one the windowless road
# runs. The machine is VANDU_MACHINE when it is set (a new or empty folder
# for the windowless road; kept afterwards, stopped), else a new one removed
# at the end.
set -e
BUILD=${1:-build}
if [ ! -x "$BUILD/bin/vmachine" ]; then
  echo "no machine tool built yet"
  exit 0
fi
DISPLAYED=
[ -n "$DISPLAY$WAYLAND_DISPLAY" ] && [ -x "$BUILD/bin/nimbra" ] && [ -x "$BUILD/bin/SoftKeyPlug" ] && DISPLAYED=1
if [ -n "$VANDU_MACHINE" ]; then
  ROOT=$VANDU_MACHINE
  KEEP=1
  mkdir -p "$ROOT"
  if [ -z "$DISPLAYED" ] && [ -n "$(ls -A "$ROOT")" ]; then
    echo "VANDU_MACHINE=$ROOT holds a machine already: the road needs a new or empty folder"
    exit 1
  fi
else
  ROOT=$(mktemp -d /tmp/vandu-machine.XXXXXX)
  KEEP=
fi
ROOT=$(cd "$ROOT" && pwd)
export VANDU_MACHINE="$ROOT"
echo "machine root: $ROOT"
# The machine stops when the script ends; a root of its own goes too (never
# into a mount still left inside it).
trap '"$BUILD/bin/vmachine" stop >/dev/null 2>&1 || true; [ -n "$KEEP" ] || rm -rf --one-file-system "$ROOT"' EXIT
if [ -n "$DISPLAYED" ]; then
  echo "the console nimbra opens on your display; a soft key (account \"demo\", password demo2024) arrives"
  echo "once it has started the service. Create a box with 添加保险箱, open its drive, hide the window with"
  echo "隐藏; close the console with Ctrl-C here (the key leaves, the machine stops)."
  echo "Keys plug into this machine from another terminal:"
  echo "  VANDU_MACHINE=$ROOT $BUILD/bin/vmachine plug chipsbank --password secret"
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
  if [ -n "$KEEP" ]; then
    echo "The machine stays at $ROOT (stopped); it starts again with the machine tool, e.g."
    echo "  VANDU_MACHINE=$ROOT $BUILD/bin/vmachine plug chipsbank --password secret"
  else
    echo "To keep the machine for the machine tool afterwards, name a new folder:"
    echo "  VANDU_MACHINE=\$HOME/vandu-demo sh scripts/run.sh"
  fi
  echo "To see the console nimbra instead, run this command in a graphical session (DISPLAY or"
  echo "WAYLAND_DISPLAY set; over SSH, log in with ssh -X so that the window opens on your screen)."
fi
