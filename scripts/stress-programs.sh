#!/bin/sh
# Runs machine tests of programs over and over on a loaded machine, to catch
# the rare start that never shows a window. When a test runs past STALL
# seconds, every process it started (its children and whatever carries its
# VANDU_HOST_OWNER: the host, the programs, Xvfb, openbox, xdotool) is
# dumped, and again STALL seconds later: state, wchan, command line, every
# thread's stack (gdb), and the display's windows and the programs' window
# maps.
#
#   sh scripts/stress-programs.sh [BUILD ...]
#
# Several build folders take rounds in turn. Settings (environment):
#   MINUTES  how long to run (45)        JOBS   ctest -j (3)
#   BUSY     busy loops for load (2)     STALL  seconds before a dump (35)
#   TESTS    ctest -R expression         OUT    where logs and dumps go
set -u
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- build-asan
MINUTES=${MINUTES:-45}
JOBS=${JOBS:-3}
BUSY=${BUSY:-2}
STALL=${STALL:-35}
TESTS=${TESTS:-'^(shell_machine_open_drive_test|mfc_machine_docking|shell_machine_shellview_test|shell_machine_encrypt_test|mfc_machine_ui_session)$'}
OUT=${OUT:-/tmp/vandu-stress-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# The X programs' own messages (Xvfb, openbox) go to the tests' output.
export VANDU_UI_VERBOSE=1

busy=""
i=0
while [ "$i" -lt "$BUSY" ]; do
  sh -c 'while :; do :; done' &
  busy="$busy $!"
  i=$((i + 1))
done
watcher=""
cleanup() {
  for p in $busy $watcher; do kill "$p" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The processes of test `t`: its descendants and those that carry its pid
# as VANDU_HOST_OWNER (a host that left the tree when it went to the
# background, and what it started).
tree_of() {
  t=$1
  {
    grep -lzx "VANDU_HOST_OWNER=$t" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
    cat /proc/[0-9]*/stat 2>/dev/null | awk -v t="$t" '
      { pid = $1; sub(/.*\) /, ""); parent[pid] = $2 }
      END {
        for (p in parent) {
          for (q = parent[p]; q > 1; q = parent[q]) if (q == t) { print p; break }
        }
      }'
  } | sort -un | grep -vx "$t"
}

dump() {
  t=$1 f=$2
  {
    echo "== dump at $(date -u +%T), load $(cat /proc/loadavg)"
    procs="$t $(tree_of "$t")"
    for p in $procs; do
      echo "---- pid $p: $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | cut -c1-200)"
      echo "state: $(grep '^State:' "/proc/$p/status" 2>/dev/null | cut -f2)  wchan: $(cat "/proc/$p/wchan" 2>/dev/null)"
      echo "ppid: $(grep '^PPid:' "/proc/$p/status" 2>/dev/null | cut -f2)  threads: $(grep '^Threads:' "/proc/$p/status" 2>/dev/null | cut -f2)"
      for task in /proc/"$p"/task/*; do
        echo "  task ${task##*/}: $(cut -d' ' -f3 "$task/stat" 2>/dev/null) $(cat "$task/wchan" 2>/dev/null)"
      done
    done
    # The display: its windows as the server and the programs see them.
    for p in $procs; do
      env=$(tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null)
      display=$(echo "$env" | sed -n 's/^DISPLAY=//p')
      map=$(echo "$env" | sed -n 's/^VANDU_UI_MAP=//p')
      [ -n "$display" ] && [ -n "$map" ] || continue
      echo "---- display $display, window maps in $map (from $p)"
      ls -la "$map" 2>&1
      for m in "$map"/*.map; do
        echo "-- $m"
        head -c 4000 "$m" 2>&1
      done
      DISPLAY=$display timeout 20 xwininfo -root -tree 2>&1 | head -60
      DISPLAY=$display timeout 20 xprop -root _NET_CLIENT_LIST _NET_ACTIVE_WINDOW 2>&1
      # Each program's top-level window: mapped or not, and what the window
      # manager and the program set on it.
      for w in $(DISPLAY=$display timeout 20 xwininfo -root -children 2>/dev/null |
        awk '/^ +0x/ && /\("vandu"/ { print $1 }'); do
        echo "-- window $w"
        DISPLAY=$display timeout 20 xwininfo -id "$w" 2>&1 | grep -E 'Map State|Override|Absolute'
        DISPLAY=$display timeout 20 xprop -id "$w" 2>&1 | grep -vE '^_NET_WM_ICON|^\s+0x' | head -40
      done
      break
    done
    for p in $procs; do
      echo "---- stacks of $p"
      timeout 60 gdb -p "$p" -batch -ex 'thread apply all bt 40' 2>&1 | grep -v '^\[New LWP\|^$'
    done
  } >>"$f" 2>&1
}

# Every few seconds: a test process running for more than STALL seconds is
# dumped, and once more at twice that.
watch_tests() {
  seen=" "
  while :; do
    for d in /proc/[0-9]*; do
      p=${d#/proc/}
      exe=$(readlink "$d/exe" 2>/dev/null) || continue
      case "$exe" in */tests/*) ;; *) continue ;; esac
      name=${exe##*/}
      echo "$name" | grep -Eq "$TESTS" || continue
      pp=$(awk '{ sub(/.*\) /, ""); print $2 }' "$d/stat" 2>/dev/null)
      case "$(readlink "/proc/$pp/exe" 2>/dev/null)" in */ctest) ;; *) continue ;; esac
      case "$seen" in *" $p:2 "*) continue ;; esac
      start=$(awk '{ sub(/.*\) /, ""); print $20 }' "$d/stat" 2>/dev/null) || continue
      age=$(awk -v s="$start" -v hz="$(getconf CLK_TCK)" '{ printf "%d", $1 - s / hz }' /proc/uptime)
      case "$seen" in *" $p:1 "*) due=$((2 * STALL)) n=2 ;; *) due=$STALL n=1 ;; esac
      if [ "$age" -ge "$due" ]; then
        seen="$seen$p:$n "
        echo "$(date -u +%T) $name ($p) running for ${age} s: dumped to $OUT/dump-$name-$p.txt" >>"$OUT/watch.log"
        dump "$p" "$OUT/dump-$name-$p.txt"
      fi
    done
    sleep 3
  done
}
watch_tests &
watcher=$!

end=$(($(date +%s) + MINUTES * 60))
round=0
echo "start $(date -u +%T), load $(cat /proc/loadavg), builds: $*" | tee "$OUT/summary.txt"
while [ "$(date +%s)" -lt "$end" ]; do
  for b in "$@"; do
    round=$((round + 1))
    log="$OUT/round-$round-$(basename "$(dirname "$b")")-$(basename "$b").log"
    ctest --test-dir "$b" -j"$JOBS" -R "$TESTS" --output-on-failure >"$log" 2>&1
    failed=$(grep -E '^ *[0-9]+ - ' "$log" | sed 's/^ *[0-9]* - //' | tr '\n' ' ')
    times=$(grep -E 'Test +#' "$log" | grep -v stop_test_hosts | awk '{ printf "%s %s%s ", $4, $(NF - 1), $NF }')
    echo "round $round $b: ${failed:-ok} ($times)" >>"$OUT/summary.txt"
    slow=$(echo "$times" | tr ' ' '\n' | sed -n 's/sec$//p' | awk '$1 >= 30' | head -1)
    [ -n "$failed" ] || [ -n "$slow" ] || rm -f "$log"
  done
done
echo "end $(date -u +%T), load $(cat /proc/loadavg)" >>"$OUT/summary.txt"
for b in "$@"; do
  n=$(grep -c "^round [0-9]* $b:" "$OUT/summary.txt")
  bad=$(grep "^round [0-9]* $b:" "$OUT/summary.txt" | grep -vc ': ok (')
  echo "$b: $n rounds, $bad with a failure" | tee -a "$OUT/summary.txt"
done
[ -f "$OUT/watch.log" ] && cat "$OUT/watch.log"
echo "logs in $OUT"
