#!/bin/sh
# Installs what is missing, builds everything, runs every test, then the
# unit, machine and gui tests again under AddressSanitizer and UBSan.
# Parallel jobs (build, tests, fuzz runs): JOBS, else
# CMAKE_BUILD_PARALLEL_LEVEL, else one per processor.
set -e
cd "$(dirname "$0")/.."
JOBS=${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}
export JOBS
sh scripts/install-deps.sh
sh scripts/check-seam.sh
sh scripts/check-map.sh
cmake --preset default >/dev/null
cmake --build build -j"$JOBS"
# The link rules read the built modules and the link graph.
sh scripts/check-seam.sh --links build
ctest --test-dir build --output-on-failure -j"$JOBS"
sh scripts/list-skips.sh build
# Each fuzz target for seconds, over its seeds and the inputs of faults found.
FUZZ_JOBS=$([ "$JOBS" -lt 8 ] && echo "$JOBS" || echo 8) sh scripts/fuzz.sh 5
cmake --preset asan >/dev/null
cmake --build build-asan -j"$JOBS"
# With leak checking; the outside libraries' leaks that whole programs leave
# at exit are named in testing/lsan.supp (each test is given it).
for label in unit machine gui; do
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$JOBS" -L "^$label\$"
  sh scripts/list-skips.sh build-asan
done
