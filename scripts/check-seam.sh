#!/bin/sh
# Fails when production code outside platform/ includes a POSIX or Linux
# header: such calls belong behind a Win32/NT-shaped call in platform/.
# Tests, test helpers, benchmarks, fuzzers and scripts are exempt.
cd "$(dirname "$0")/.."

# Folders still holding platform code outside platform/, with the reason
# (none at present); a pattern such as '^folder/' per entry.
ALLOW='^$'

HEADERS='unistd\.h|fcntl\.h|pthread\.h|dlfcn\.h|poll\.h|netdb\.h|ifaddrs\.h|dirent\.h|termios\.h|spawn\.h|semaphore\.h|sched\.h|pwd\.h|grp\.h|strings\.h|libgen\.h|syslog\.h|mqueue\.h|aio\.h|glob\.h|fnmatch\.h|wordexp\.h|ftw\.h|utime\.h|iconv\.h|langinfo\.h|execinfo\.h|malloc\.h|elf\.h|link\.h|sys/.*|linux/.*|asm/.*|arpa/.*|netinet/.*|net/.*|fuse.*|X11/.*|xcb/.*'

found=$(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
  grep -v '^platform/' |
  grep -Ev '(^|/)(tests?|testing|test_support|bench|fuzz|scripts)/' |
  grep -Ev "$ALLOW" |
  xargs -r grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($HEADERS)>" )
if [ -n "$found" ]; then
  echo "POSIX or Linux headers outside platform/ (put the call behind platform/):"
  echo "$found"
  exit 1
fi
echo "seam: no POSIX or Linux header outside platform/"

# <windows.h> keeps the platform's threads out of product code: no <pthread.h>
# through it (CRITICAL_SECTION and the rest are opaque storage).
if ${CXX:-c++} -std=c++20 -H -fsyntax-only -Iplatform/win32/include -x c++ - 2>&1 <<'SRC' | grep -q '/pthread\.h$'
#include <windows.h>
SRC
then
  echo "<windows.h> pulls <pthread.h> into product code"
  exit 1
fi
echo "seam: <windows.h> pulls no <pthread.h>"

# A secret is wiped with SecureWipe (or held in vandu::Secret): a memset of a
# password, key or other secret is a dead store the compiler may drop.
SECRET='[A-Za-z0-9_]*(pass(word|wd|phrase)?|pwd|secret|pin|key(text|_?schedule|_?area|_?material|_?block)?|seed|plain)[A-Za-z0-9_]*'
wipes=$(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
  grep -Ev '(^|/)(tests?|testing|test_support|bench|fuzz|scripts)/' |
  xargs -r grep -niE "\bmemset[[:space:]]*\([^,;]*\b$SECRET\b[^,;]*,[[:space:]]*(0|0x0+|'\\\\0')[[:space:]]*," )
if [ -n "$wipes" ]; then
  echo "memset of a secret (use SecureWipe, or keep it in vandu::Secret):"
  echo "$wipes"
  exit 1
fi
echo "secrets: no memset wipe of a secret"

# A folder built from another folder's targets names them in vandu_require
# (cmake/Vandu.cmake), which stops the configuration naming what is missing;
# an if(TARGET ...) guard would quietly build less.
guards=$(git ls-files -- 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' |
  grep -v '^cmake/Vandu\.cmake$' |
  xargs -r grep -nE '\b(else)?if[[:space:]]*\([^)]*\bTARGET[[:space:]]' )
if [ -n "$guards" ]; then
  echo "if(TARGET ...) guards (use vandu_require):"
  echo "$guards"
  exit 1
fi
echo "cmake: no if(TARGET) guard"

# Link rules, on a built tree: sh scripts/check-seam.sh --links [build-dir].
[ "$1" = "--links" ] || exit 0
BUILD=${2:-build}
status=0

# Kernel modules call only the kernel (libnt) and the C/C++ runtimes: the
# product's drivers, the stand-ins for outside drivers (standins/), and
# fatfs, the FAT engine's driver face, which also calls into that engine
# (libvandu_fat), platform code of its own.
KERNEL_MODULES='VexDisk morvane_com FileHide morvane_netguard fatfs'
runtime_libs() {  # the C/C++ runtimes (and sanitizer runtimes) the module loads
  ldd "$1" | awk '$3 ~ /^\// {print $3}' |
    grep -E '/(libc|libm|libstdc\+\+|libgcc_s|ld-linux[^/]*|libasan|libubsan|liblsan|libtsan)\.so[^/]*$'
}
defined() { nm -D --defined-only "$@" 2>/dev/null | awk '{print $NF}' | sed 's/@.*//' | sort -u; }
for m in $KERNEL_MODULES; do
  so=$(find "$BUILD" -name "$m.so" -type f | head -n 1)
  if [ -z "$so" ]; then
    echo "kernel module $m.so not found under $BUILD"
    status=1
    continue
  fi
  dir=$(dirname "$so")
  allowed="$dir/libnt.so $(runtime_libs "$so")"
  [ "$m" = fatfs ] && allowed="$allowed $dir/libvandu_fat.so"
  # Weak references (w/v) may stay unresolved; every strong one must resolve.
  # shellcheck disable=SC2086
  stray=$(nm -D --undefined-only "$so" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u |
    comm -23 - "$(defined $allowed > "$BUILD/.kernel-defined"; echo "$BUILD/.kernel-defined")")
  rm -f "$BUILD/.kernel-defined"
  if [ -n "$stray" ]; then
    echo "kernel module $m.so calls outside the kernel and the runtimes:"
    echo "$stray" | c++filt
    status=1
  fi
done
[ $status = 0 ] && echo "links: kernel modules call only libnt and the runtimes"

# No platform target links a product target (one defined outside platform/).
# Tests are exempt. Allowed pairs, with the reason:
#   vmachine -> box_demo: the demo's host module registers itself with the
#   machine program (vandu_host_module), as every host module does.
LINK_ALLOW='^vmachine -> box_demo$'
GRAPH="$BUILD/link-graph.txt"
if [ ! -f "$GRAPH" ]; then
  echo "no link graph at $GRAPH (configure the build first)"
  exit 1
fi
bad=$(awk -F'|' '
  NR == FNR { folder[$1] = $2; next }
  $2 ~ /^platform(\/|$)/ && $4 !~ /GTest|vandu_testing/ {
    n = split($4, links, /[;,<>:]/)
    for (i = 1; i <= n; ++i) {
      l = links[i]
      if ((l in folder) && folder[l] !~ /^platform(\/|$)/) print $1 " -> " l
    }
  }' "$GRAPH" "$GRAPH" | sort -u | grep -Ev "$LINK_ALLOW")
if [ -n "$bad" ]; then
  echo "platform targets linking product targets:"
  echo "$bad"
  status=1
else
  echo "links: no platform target links a product target"
fi
exit $status
