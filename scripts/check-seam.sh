#!/bin/sh
# The tree's rules that no compiler holds, each a named check:
#   sh scripts/check-seam.sh                   the source rules
#   sh scripts/check-seam.sh --links [build]   the link rules on a built tree
#   CHECK_SEAM_ONLY="rule rule" ...            only the rules named
# Source rules: headers (no POSIX or Linux header in product code outside
# platform/), pthread (<windows.h> pulls no <pthread.h>), secrets (no memset
# wipe of a secret), guards (vandu_require, not if(TARGET)), wipes (no wipe
# beside the two homes), byteorder (no byte-order helper beside
# win32/byteorder.h), includes (no target reaches into another's src/),
# format (clang-format). Link rules: kernel (kernel modules call only libnt
# and the runtimes), exports (every module exports what it declares), fuse
# (no kernel module loads FUSE), platform (no platform target links a product
# target), symbols (production objects outside platform/ call no POSIX or
# Linux function). Tests, test helpers, benchmarks, fuzzers and scripts are
# exempt from the source rules but format.
cd "$(dirname "$0")/.."

want() { [ -z "$CHECK_SEAM_ONLY" ] || echo " $CHECK_SEAM_ONLY " | grep -q " $1 "; }
EXEMPT='(^|/)(tests?|testing|test_support|bench|fuzz|scripts)/'
product_sources() {  # C and C++ sources outside the exempt folders
  git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | grep -Ev "$EXEMPT"
}

if [ "$1" != "--links" ]; then
status=0

# Folders still holding platform code outside platform/, with the reason
# (none at present); a pattern such as '^folder/' per entry.
ALLOW='^$'
HEADERS='unistd\.h|fcntl\.h|pthread\.h|dlfcn\.h|poll\.h|netdb\.h|ifaddrs\.h|dirent\.h|termios\.h|spawn\.h|semaphore\.h|sched\.h|pwd\.h|grp\.h|strings\.h|libgen\.h|syslog\.h|mqueue\.h|aio\.h|glob\.h|fnmatch\.h|wordexp\.h|ftw\.h|utime\.h|iconv\.h|langinfo\.h|execinfo\.h|malloc\.h|elf\.h|link\.h|sys/.*|linux/.*|asm/.*|arpa/.*|netinet/.*|net/.*|fuse.*|X11/.*|xcb/.*'
if want headers; then
  found=$(product_sources | grep -v '^platform/' | grep -Ev "$ALLOW" |
    xargs -r grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($HEADERS)>" )
  if [ -n "$found" ]; then
    echo "POSIX or Linux headers outside platform/ (put the call behind platform/):"
    echo "$found"
    status=1
  else
    echo "seam: no POSIX or Linux header outside platform/"
  fi
fi

# <windows.h> keeps the platform's threads out of product code: no <pthread.h>
# through it (CRITICAL_SECTION and the rest are opaque storage).
if want pthread; then
  if ${CXX:-c++} -std=c++20 -H -fsyntax-only -Iplatform/win32/include -x c++ - 2>&1 <<'SRC' | grep -q '/pthread\.h$'
#include <windows.h>
SRC
  then
    echo "<windows.h> pulls <pthread.h> into product code"
    status=1
  else
    echo "seam: <windows.h> pulls no <pthread.h>"
  fi
fi

# A secret is wiped with SecureWipe (or held in vandu::Secret): a memset of a
# password, key or other secret is a dead store the compiler may drop.
SECRET='[A-Za-z0-9_]*(pass(word|wd|phrase)?|pwd|secret|pin|key(text|_?schedule|_?area|_?material|_?block)?|seed|plain)[A-Za-z0-9_]*'
if want secrets; then
  wipes=$(product_sources |
    xargs -r grep -HniE "\bmemset[[:space:]]*\([^,;]*\b$SECRET\b[^,;]*,[[:space:]]*(0|0x0+|'\\\\0')[[:space:]]*," )
  if [ -n "$wipes" ]; then
    echo "memset of a secret (use SecureWipe, or keep it in vandu::Secret):"
    echo "$wipes"
    status=1
  else
    echo "secrets: no memset wipe of a secret"
  fi
fi

# A folder built from another folder's targets names them in vandu_require
# (cmake/Vandu.cmake), which stops the configuration naming what is missing;
# an if(TARGET ...) guard would quietly build less.
if want guards; then
  guards=$(git ls-files -- 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' |
    grep -v '^cmake/Vandu\.cmake$' |
    xargs -r grep -HnE '\b(else)?if[[:space:]]*\([^)]*\bTARGET[[:space:]]' )
  if [ -n "$guards" ]; then
    echo "if(TARGET ...) guards (use vandu_require):"
    echo "$guards"
    status=1
  else
    echo "cmake: no if(TARGET) guard"
  fi
fi

# One wipe: SecureWipe (win32/memory.h, with its string and CString forms)
# for user-mode code and secure_wipe (crypto/secure.h) for kernel code. A
# function of its own that wipes is refused anywhere else.
WIPE_HOMES='^(platform/win32/src/memory\.cpp|platform/win32/include/win32/memory\.h|platform/mfc/include/afxstr\.h|crypto/src/secure\.cpp|crypto/include/crypto/secure\.h)$'
if want wipes; then
  local_wipes=$(product_sources | grep -Ev "$WIPE_HOMES" |
    xargs -r grep -HnE '^[[:space:]]*(static |inline |constexpr )*void[[:space:]]+([A-Za-z_][A-Za-z0-9_]*::)*([Ss]ecure_?[Ww]ipe|[Ww]ipe|[Ww]ipe_?([Mm]emory|[Bb]ytes|[Bb]uffer|[Ss]tring|[Ss]ecret)|[Ss]ecure_?[Zz]ero[A-Za-z]*|[Zz]eroize)[[:space:]]*\(' )
  if [ -n "$local_wipes" ]; then
    echo "a wipe of its own (use SecureWipe, or secure_wipe in kernel code):"
    echo "$local_wipes"
    status=1
  else
    echo "wipes: one wipe for user mode, one for the kernel"
  fi
fi

# One byte order: le:: and be:: of win32/byteorder.h. A function of its own
# that reads or writes a little- or big-endian field is refused elsewhere.
if want byteorder; then
  local_order=$(product_sources | grep -v '^platform/win32/include/win32/byteorder\.h$' |
    xargs -r grep -HnE '^[[:space:]]*(static |inline |constexpr )*(u?int(8|16|32|64)_t|void|unsigned|DWORD|WORD|ULONG|USHORT|UINT)[[:space:]]+([A-Za-z_][A-Za-z0-9_]*::)*([A-Za-z]*((Le|Be|LE|BE)(16|32|64)|(Get|Put|Read|Write|Load|Store)(Le|Be|LE|BE)(16|32|64)?)|((load|store|get|put|read|write)_?)?(le|be)(16|32|64)?)[[:space:]]*\(' )
  if [ -n "$local_order" ]; then
    echo "a byte-order helper of its own (use le:: or be:: of win32/byteorder.h):"
    echo "$local_order"
    status=1
  else
    echo "byteorder: one byte-order header"
  fi
fi

# No target reaches into another's src/: a folder's CMakeLists.txt names
# only its own src/ (a tests/ folder its component's), and a source includes
# no other folder's src/ by a relative path; what several targets share is a
# target of its own (platform/win32's internals are win32_internal). Allowed,
# with the reason:
#   platform/devices/tests -> crypto/src: the device test drives the entropy
#   pool's sources through the pool's test hook (rand_pool_internal.h).
INCLUDE_ALLOW='^platform/devices/tests -> crypto/src$'
if want includes; then
  reach=$(git ls-files -- 'CMakeLists.txt' '*/CMakeLists.txt' '*.cpp' '*.h' | python3 -c '
import os, re, sys
for f in sys.stdin.read().split():
    d = os.path.dirname(f) or "."
    own = {os.path.normpath(d)}
    if os.path.basename(d) == "tests":
        own.add(os.path.normpath(os.path.dirname(d)))
    text = open(f, encoding="utf-8", errors="replace").read()
    if f.endswith("CMakeLists.txt"):
        refs = [os.path.normpath(m) for m in re.findall(r"\$\{PROJECT_SOURCE_DIR\}/([A-Za-z0-9_./-]*?)/src\b", text)]
        refs += [os.path.normpath(os.path.join(d, m)) for m in re.findall(r"\$\{CMAKE_CURRENT_SOURCE_DIR\}/([A-Za-z0-9_./-]*?)/src\b", text)]
    else:
        refs = [os.path.normpath(os.path.join(d, m)) for m in re.findall(r"#include \"((?:\.\./)+[^\"]*?)/src/", text)]
    for r in refs:
        if r not in own:
            print(d + " -> " + r + "/src")
' | sort -u | grep -Ev "$INCLUDE_ALLOW")
  if [ -n "$reach" ]; then
    echo "a target reaching into another folder's src/ (give it a target of its own):"
    echo "$reach"
    status=1
  else
    echo "includes: no target reaches into another's src/"
  fi
fi

# The tree's format (.clang-format), on every C and C++ file.
if want format; then
  if ! command -v clang-format >/dev/null 2>&1; then
    echo "format: clang-format not installed"
    status=1
  else
    unformatted=$(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | while read -r f; do [ -f "$f" ] && echo "$f"; done |
      xargs -r -n 40 -P 4 clang-format --dry-run -Werror 2>&1 | grep -E '^[^ ].*: (error|warning):' | cut -d: -f1 | sort -u)
    if [ -n "$unformatted" ]; then
      echo "not in the tree's format (clang-format -i on each):"
      echo "$unformatted"
      status=1
    else
      echo "format: every C and C++ file in the tree's format"
    fi
  fi
fi

exit $status
fi

# Link and symbol rules, on a built tree.
BUILD=${2:-build}
status=0

if want kernel; then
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
fi

if want exports; then
# Each module exports exactly what its vandu_module() call declares
# (cmake/Vandu.cmake writes the list): no library linked into it, no
# template instantiation or internal leaves it, and nothing declared is lost.
EXPORTS="$BUILD/module-exports.txt"
if [ ! -f "$EXPORTS" ]; then
  echo "no module list at $EXPORTS (configure the build first)"
  exit 1
fi
exp_status=0
while IFS='|' read -r name kind file declared; do
  [ -n "$name" ] || continue
  if [ ! -f "$file" ]; then
    echo "module $name ($kind): $file not built"
    exp_status=1
    continue
  fi
  want=$(echo "$declared" | tr ',' '\n' | sort -u)
  have=$(nm -D --defined-only "$file" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
  extra=$(echo "$have" | comm -23 - "$(echo "$want" > "$BUILD/.declared"; echo "$BUILD/.declared")")
  missing=$(echo "$have" | comm -13 - "$BUILD/.declared")
  rm -f "$BUILD/.declared"
  if [ -n "$extra" ] || [ -n "$missing" ]; then
    echo "module $name ($kind) exports other than it declares:"
    [ -n "$extra" ] && echo "$extra" | c++filt | sed 's/^/  undeclared: /'
    [ -n "$missing" ] && echo "$missing" | sed 's/^/  missing: /'
    exp_status=1
  fi
done < "$EXPORTS"
[ $exp_status = 0 ] && echo "links: every module exports what it declares ($(grep -c . "$EXPORTS") modules)"
[ $exp_status = 0 ] || status=1
fi

if want fuse; then
# No kernel module loads FUSE, directly or through a library it links: fatfs
# links the FAT engine (libvandu_fat), not its FUSE front end
# (libvandu_fat_fuse), which the I/O manager loads beside it.
fuse_status=0
for m in $KERNEL_MODULES; do
  so=$(find "$BUILD" -name "$m.so" -type f | head -n 1)
  [ -n "$so" ] || continue
  hosts=$(ldd "$so" | awk '{print $1}' | grep -E '^(libfuse|libvandu_fat_fuse)')
  if [ -n "$hosts" ]; then
    echo "kernel module $m.so loads the host's FUSE side:"
    echo "$hosts"
    fuse_status=1
  fi
done
[ $fuse_status = 0 ] && echo "links: no kernel module loads FUSE"
[ $fuse_status = 0 ] || status=1
fi

if want platform; then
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
fi

if want symbols; then
# Production objects outside platform/ (tests, benchmarks and fuzzers are
# exempt) call no POSIX or Linux function: each symbol they take from the C
# library is ISO C's (a function the C headers declare under -std=c17), the
# C++ ABI's, or one the C++ library's headers call inline (those a probe of
# its threads, locks, waits and clocks calls). Named beside them, with the
# reason:
#   strnlen: a bounded strlen over a buffer, no system call.
#   __isoc99_*, __isoc23_*: glibc's names of the ISO scanf and strto* calls.
#   stdin, stdout, stderr: ISO C's streams (objects, not functions).
SYM_ALLOW='^(strnlen|__cxa_[a-z_]+|__isoc(99|23)_[a-z0-9_]+|__libc_single_threaded|__stack_chk_fail|__dso_handle|stdin|stdout|stderr)$'
work=$(mktemp -d)
libc=$(${CXX:-c++} -print-file-name=libc.so.6)
nm -D --defined-only "$libc" | awk '{print $NF}' | sed 's/@.*//' | sort -u > "$work/libc"
printf '#include <%s>\n' assert.h ctype.h errno.h fenv.h inttypes.h locale.h math.h setjmp.h signal.h stdio.h \
  stdlib.h string.h time.h uchar.h wchar.h wctype.h > "$work/iso.c"
# GCC lists the prototypes it has read (-aux-info); the headers are glibc's.
if ! gcc -std=c17 -fsyntax-only -aux-info "$work/iso.aux" "$work/iso.c"; then
  echo "symbols: gcc could not list the ISO C functions"
  exit 1
fi
sed -E 's|^/\*[^*]*\*/ *||; s/ \(.*//' "$work/iso.aux" | awk '{print $NF}' | tr -d '*' > "$work/allowed"
cat > "$work/probe.cpp" <<'SRC'
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <stop_token>
#include <thread>
using namespace std::chrono_literals;
int main() {
  std::mutex m; std::timed_mutex tm; std::recursive_mutex rm; std::recursive_timed_mutex rtm;
  std::shared_mutex sm; std::shared_timed_mutex stm; std::condition_variable cv; std::condition_variable_any cva;
  std::once_flag once; std::call_once(once, [] {});
  { std::unique_lock l(m); cv.wait_for(l, 1ms); cv.wait_until(l, std::chrono::system_clock::now()); cv.notify_all(); }
  { std::unique_lock l(tm, 1ms); } { std::lock_guard l(rm); } { std::unique_lock l(rtm, 1ms); }
  { std::shared_lock l(sm); } { std::unique_lock l(sm); } { std::shared_lock l(stm, 1ms); } { std::unique_lock l(stm, 1ms); }
  { std::unique_lock l(m); cva.wait_for(l, 1ms); }
  if (m.try_lock()) m.unlock();
  if (sm.try_lock_shared()) sm.unlock_shared();
  std::thread t([] { std::this_thread::sleep_for(1ms); std::this_thread::yield(); });
  t.join();
  (void)std::this_thread::get_id();
  std::jthread j([](std::stop_token s) { (void)s.stop_requested(); });
  auto f = std::async(std::launch::async, [] { return 1; });
  f.wait_for(1ms);
  std::promise<int> p; p.set_value(1);
  std::atomic<int> a{0}; a.wait(1); a.notify_all();
  std::latch la(1); la.count_down();
  std::barrier b(1); b.arrive_and_wait();
  std::counting_semaphore<4> cs(1); cs.acquire(); (void)cs.try_acquire_for(1ms); cs.release();
  return f.get();
}
SRC
for opt in -O0 -O2; do
  ${CXX:-c++} -std=c++20 $opt -c "$work/probe.cpp" -o "$work/probe.o" && nm -u "$work/probe.o" | awk '{print $NF}' >> "$work/allowed"
done
sed 's/@.*//' "$work/allowed" | sort -u > "$work/allowed.sorted"
git ls-files -- '*.c' '*.cc' '*.cpp' | grep -v '^platform/' |
  grep -Ev '(^|/)(tests?|testing|test_support|bench|fuzz|scripts)/' | sort > "$work/sources"
# An object's source: <build>/<folder>/CMakeFiles/<target>.dir/<path>.o, with
# ".." spelled "__" in <path>.
calls=$(find "$BUILD" -path '*/CMakeFiles/*.dir/*' -name '*.o' | while read -r obj; do
  rel=${obj#"$BUILD"/}
  folder=${rel%%/CMakeFiles/*}
  path=${rel#*/CMakeFiles/*.dir/}
  [ "$folder" = "$rel" ] && folder=.
  case $rel in CMakeFiles/*) folder=.; path=${rel#CMakeFiles/*.dir/} ;; esac
  src=$(realpath -m --relative-to=. "$folder/$(echo "${path%.o}" | sed 's|__|..|g')")
  grep -qxF "$src" "$work/sources" || continue
  # A fortified call (__read_chk) is the call it checks (read).
  posix=$(nm -u "$obj" | awk '{print $NF}' | sed 's/@.*//; s/^__\(.*\)_chk$/\1/' | sort -u |
    comm -12 - "$work/libc" | comm -23 - "$work/allowed.sorted" | grep -Ev "$SYM_ALLOW" | tr '\n' ' ')
  [ -n "$posix" ] && echo "$src: $posix"
done | sort -u)
rm -rf "$work"
if [ -n "$calls" ]; then
  echo "POSIX or Linux calls in production objects outside platform/ (put them behind platform/):"
  echo "$calls"
  status=1
else
  echo "symbols: production objects outside platform/ call no POSIX or Linux function"
fi
fi

exit $status
