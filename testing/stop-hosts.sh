#!/bin/sh
# Stops the machine hosts that tests started on the build tree's default
# roots (a program that finds no host starts one); a test that sets up its
# own machine stops it itself.
build=$1
for root in "$build"/test-home/*/vandu/machine; do
  [ -S "$root/host.sock" ] || continue
  VANDU_MACHINE=$root "$build/bin/vmachine" stop >/dev/null || echo "stop-hosts: $root did not stop"
done
exit 0
