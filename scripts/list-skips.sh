#!/bin/sh
# Lists the GoogleTest tests that the last ctest run in build folder $1
# skipped, with the reason each gave (a skip without one fails its test).
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  /: Skipped$/ { want = 1; reason = ""; next }
  want == 1 { reason = $0; want = 0; next }
  /^\[  SKIPPED \] [^ ]+ \(/ { n++; printf "  skipped %s: %s\n", $4, reason }
  END { if (n) printf "%d test(s) skipped\n", n }
' "$log"
