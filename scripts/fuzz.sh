#!/bin/sh
# Builds the fuzz targets (clang, the "fuzz" preset) and runs each one for
# the given seconds (default 600), at most FUZZ_JOBS (default 4) at a time.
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
if ! cmake --build build-fuzz -j"${FUZZ_BUILD_JOBS:-8}" > build-fuzz/build.log 2>&1; then
  grep -E "error|FAILED" build-fuzz/build.log | head -40
  echo "fuzz: the build failed (build-fuzz/build.log)"
  exit 1
fi
TARGETS=${*:-$(ls fuzz/corpus)}
JOBS=${FUZZ_JOBS:-4}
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
  if [ $# -ge "$JOBS" ]; then
    wait "$1" || status=1
    shift
    pids="$*"
  fi
done
for p in $pids; do wait "$p" || status=1; done
exit $status
