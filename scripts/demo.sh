#!/bin/sh
# The current end-to-end flow: runs against a fresh machine root.
set -e
BUILD=${1:-build}
ROOT=$(mktemp -d /tmp/vandu-machine.XXXXXX)
export VANDU_MACHINE="$ROOT"
echo "machine root: $ROOT"
if [ -x "$BUILD/bin/vmachine" ]; then
  "$BUILD/bin/vmachine" demo
else
  echo "no machine tool built yet"
fi
