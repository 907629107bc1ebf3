#!/bin/sh
# Builds the system, boots a fresh machine and runs the most complete flow
# that works so far, printing each step.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build build -j"$(nproc)"
exec sh scripts/demo.sh build
