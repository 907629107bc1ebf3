#!/bin/sh
# Each rule of scripts/check-seam.sh refuses a small fixture that breaks it
# and lets a near miss pass, in a scratch repository holding the script.
# Usage: sh check_seam_test.sh <source tree>
set -u
SRC=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir -p scripts platform/win32/include
cp "$SRC/scripts/check-seam.sh" scripts/
cp "$SRC/.clang-format" .
cp -R "$SRC/platform/win32/include/." platform/win32/include/
git init -q . && git add -A
failures=0

# expect <pass|fail> <rule> <path> <what the output names> <content>
expect() {
  want=$1 rule=$2 path=$3 needle=$4
  mkdir -p "$(dirname "$path")"
  printf '%s\n' "$5" > "$path"
  git add "$path"
  out=$(CHECK_SEAM_ONLY=$rule sh scripts/check-seam.sh 2>&1)
  rc=$?
  if [ "$want" = fail ]; then
    if [ $rc -eq 0 ] || ! echo "$out" | grep -qF "$needle"; then
      echo "FAIL: rule $rule let $path pass (rc $rc):"; echo "$out"; failures=$((failures + 1))
    fi
  elif [ $rc -ne 0 ]; then
    echo "FAIL: rule $rule refused $path:"; echo "$out"; failures=$((failures + 1))
  fi
  git rm -qf "$path"
}

expect fail headers console/app/a.cpp 'console/app/a.cpp' '#include <unistd.h>'
expect pass headers console/tests/a.cpp '' '#include <unistd.h>'
expect pass headers platform/win32/src/a.cpp '' '#include <unistd.h>'
expect fail secrets service/a.cpp 'service/a.cpp' 'void f(char* password) { memset(password, 0, 8); }'
expect pass secrets service/a.cpp '' 'void f(char* buffer) { memset(buffer, 0, 8); }'
expect fail guards viewer/CMakeLists.txt 'viewer/CMakeLists.txt' 'if(TARGET zlib)
endif()'
expect fail wipes archive/src/a.cpp 'archive/src/a.cpp' 'static void Wipe(void* p, size_t n) {
  volatile char* v = static_cast<volatile char*>(p);
  while (n--) *v++ = 0;
}'
expect fail wipes keys/a.h 'keys/a.h' 'inline void WipeMemory(void* p, size_t n) {}'
expect pass wipes drivers/a.cpp '' 'void WipeCache() {}'
expect fail byteorder keys/devices/a.cpp 'keys/devices/a.cpp' 'uint32_t Be32(const uint8_t* p) { return p[0] << 24; }'
expect fail byteorder platform/fat/src/a.h 'platform/fat/src/a.h' 'inline void PutLe16(uint8_t* p, uint16_t v) {}'
expect fail byteorder crypto/src/a.cpp 'crypto/src/a.cpp' 'inline uint32_t load_be(const uint8_t* p) { return p[0]; }'
expect pass byteorder platform/fat/src/a.h '' 'void WriteBehind(int n);
DWORD GetLengthSid(void* sid);'
expect fail includes viewer/CMakeLists.txt 'viewer -> platform/win32/src' 'target_include_directories(v PRIVATE ${PROJECT_SOURCE_DIR}/platform/win32/src)'
expect fail includes keys/x/a.cpp 'keys/x -> platform/nt/src' '#include "../../platform/nt/src/io_internal.h"'
expect pass includes crypto/tests/CMakeLists.txt '' 'target_include_directories(t PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)'
expect fail format service/b.cpp 'service/b.cpp' 'int  f( int x ){return x;}'
expect pass format service/b.cpp '' 'int f(int x) { return x; }'

# exports: a module's dynamic symbols against its declared list.
mkdir -p build
cat > m.c <<'SRC'
__attribute__((visibility("default"))) int fill_misc(void) { return 1; }
__attribute__((visibility("default"))) int stray_helper(void) { return 2; }
SRC
cc -shared -fPIC -o build/m.so m.c
links() {  # <declared exports> <fail|pass> <needle>
  echo "m|keyplugin|$work/build/m.so|$1" > build/module-exports.txt
  out=$(CHECK_SEAM_ONLY=exports sh scripts/check-seam.sh --links build 2>&1)
  rc=$?
  if [ "$2" = fail ] && { [ $rc -eq 0 ] || ! echo "$out" | grep -qF "$3"; }; then
    echo "FAIL: exports let '$1' pass:"; echo "$out"; failures=$((failures + 1))
  elif [ "$2" = pass ] && [ $rc -ne 0 ]; then
    echo "FAIL: exports refused '$1':"; echo "$out"; failures=$((failures + 1))
  fi
}
links fill_misc fail 'undeclared: stray_helper'
links fill_misc,stray_helper,read_out fail 'missing: read_out'
links fill_misc,stray_helper pass ''

[ $failures -eq 0 ] && echo "check-seam: every rule refuses its fixture"
exit $failures
