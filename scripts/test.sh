#!/bin/sh
# Installs what is missing, builds everything, runs every test, then the
# unit and machine tests again under AddressSanitizer and UBSan.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/check-seam.sh
sh scripts/check-map.sh
JOBS=$(nproc)
cmake --preset default >/dev/null
cmake --build build -j"$JOBS"
# The link rules read the built modules and the link graph.
sh scripts/check-seam.sh --links build
ctest --test-dir build --output-on-failure -j"$JOBS"
sh scripts/list-skips.sh build
# Each fuzz target for seconds, over its seeds and the inputs of faults found.
FUZZ_JOBS=8 sh scripts/fuzz.sh 5
cmake --preset asan >/dev/null
cmake --build build-asan -j"$JOBS"
# With leak checking; the outside libraries' leaks that whole programs leave
# at exit are named in testing/lsan.supp (each test is given it).
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$JOBS" -L '^unit$'
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$JOBS" -L '^machine$'
sh scripts/list-skips.sh build-asan
