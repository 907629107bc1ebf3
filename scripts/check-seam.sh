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
