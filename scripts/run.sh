#!/bin/sh
# Builds what the demo runs, boots a machine and runs the most complete
# flow that works so far, printing each step. Parallel jobs: JOBS, else
# CMAKE_BUILD_PARALLEL_LEVEL, else one per processor.
set -e
cd "$(dirname "$0")/.."
JOBS=${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}
sh scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build build -j"$JOBS" --target demo
exec sh scripts/demo.sh build
