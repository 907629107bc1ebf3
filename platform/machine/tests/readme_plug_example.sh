#!/bin/sh
# The README's example of plugging keys, run as written against the machine
# the demo leaves: its first line (the demo on a named machine) runs the
# demo script of this build, the others the machine tool of this build.
#   readme_plug_example.sh SOURCE_DIR BUILD_DIR
set -e
SRC=$1
BUILD=$2
work=$(mktemp -d /tmp/vandu-readme.XXXXXX)
trap 'VANDU_MACHINE="$work/vandu-demo" "$BUILD/bin/vmachine" stop >/dev/null 2>&1 || true; rm -rf --one-file-system "$work"' EXIT
# The indented lines after the paragraph on plugging keys, up to a blank line.
awk '/^Plug simulated key devices/ { on = 1 } on && /^    / { print substr($0, 5); seen = 1; next } seen && /^$/ { exit }' \
  "$SRC/README.md" > "$work/example"
grep -q '^VANDU_MACHINE=\$HOME/vandu-demo sh scripts/run.sh' "$work/example"
# This build's programs in place of build/, the demo script in place of run.sh.
sed -e "s|sh scripts/run.sh|sh $SRC/scripts/demo.sh $BUILD|" -e "s|build/bin/|$BUILD/bin/|g" "$work/example" > "$work/run"
cd "$work"
unset DISPLAY WAYLAND_DISPLAY
HOME=$work sh -e "$work/run" > "$work/out" 2>&1 || { cat "$work/out"; echo "the example failed"; exit 1; }
fail() { cat "$work/out"; echo "$1"; exit 1; }
grep -q "^machine root: $work/vandu-demo\$" "$work/out" || fail "the demo did not run on the named machine"
grep -q "service process ended; VanduService removed" "$work/out" || fail "the demo's road did not end"
# The ids the example names and the devices it lists.
[ "$(grep -c '^KEY1$' "$work/out")" = 2 ] || fail "the first key is not KEY1, or did not come back"
grep -q '^KEY2$' "$work/out" || fail "the second key is not KEY2"
grep -q '^KEY1  chipsbank  plugged' "$work/out" || fail "devices does not list the ChipsBank key"
grep -q '^KEY2  alcor  plugged' "$work/out" || fail "devices does not list the Alcor key"
grep -q "^machine $work/vandu-demo stopped\$" "$work/out" || fail "the machine did not stop"
echo "the README's plug example ran on the demo's machine"
