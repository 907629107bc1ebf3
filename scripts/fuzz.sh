#!/bin/sh
# Builds the fuzz targets (clang, the "fuzz" preset) and runs each one for
# the given seconds (default 600), at most FUZZ_JOBS (default 4) at a time;
# the build takes FUZZ_BUILD_JOBS, else JOBS, else CMAKE_BUILD_PARALLEL_LEVEL,
# else 8 parallel jobs.
# The seeds in fuzz/corpus/<target>/ are read and not changed; what a run
# finds is kept in build-fuzz/corpus/<target>/, a crash in
# build-fuzz/crashes/<target>/. Figures go to build-fuzz/fuzz-<target>.log.
#   scripts/fuzz.sh [seconds] [target...]
set -e
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-600}
[ $# -gt 0 ] && shift
sh scripts/install-deps.sh clang libclang-rt-dev
cmake --preset fuzz >/dev/null
mkdir -p build-fuzz
# The build's whole output goes to its log; a line per tenth of its steps here.
echo "fuzz: building the targets in build-fuzz/ (output in build-fuzz/build.log)"
rm -f build-fuzz/build.failed
{ cmake --build build-fuzz -j"${FUZZ_BUILD_JOBS:-${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-8}}}" 2>&1 ||
    touch build-fuzz/build.failed; } | tee build-fuzz/build.log |
  awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ { p = int($2 * 10 / $3); if (p > last) { last = p; printf "fuzz: built %d of %d steps\n", $2, $3; fflush() } }'
if [ -e build-fuzz/build.failed ]; then
  grep -E "error|FAILED" build-fuzz/build.log | head -40
  echo "fuzz: the build failed (build-fuzz/build.log)"
  exit 1
fi
TARGETS=${*:-$(ls fuzz/corpus)}
RUNS=${FUZZ_JOBS:-4}
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
run() {
  t=$1
  mkdir -p build-fuzz/corpus/$t build-fuzz/crashes/$t
  if build-fuzz/fuzz/fuzz_$t -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix=build-fuzz/crashes/$t/ build-fuzz/corpus/$t fuzz/corpus/$t > build-fuzz/fuzz-$t.log 2>&1; then
    echo "fuzz $t: clean, $(grep -o 'stat::number_of_executed_units: *[0-9]*' build-fuzz/fuzz-$t.log | grep -o '[0-9]*$') runs"
  else
    echo "fuzz $t: FAILED (build-fuzz/fuzz-$t.log, build-fuzz/crashes/$t/)"
    return 1
  fi
}
status=0
pids=""
for t in $TARGETS; do
  run "$t" &
  pids="$pids $!"
  set -- $pids
  if [ $# -ge "$RUNS" ]; then
    wait "$1" || status=1
    shift
    pids="$*"
  fi
done
for p in $pids; do wait "$p" || status=1; done
exit $status
