#!/bin/sh
# Installs the Debian packages the build and the tests need, only when missing.
set -e
PKGS="build-essential cmake ninja-build pkg-config python3 clang-format
libgtest-dev
zlib1g-dev libsqlite3-dev libfuse3-dev fuse3 qt6-base-dev libxcb1-dev fonts-noto-cjk
libssl-dev openssl libgcrypt20-dev
dosfstools mtools fdisk 7zip qpdf
xvfb xauth xdotool x11-utils x11-xserver-utils imagemagick qt6-qpa-plugins openbox
passwd"
# A reference measured beside an open box by bench/openbox; nothing links it.
PKGS="$PKGS gocryptfs"
# Packages named on the command line instead (scripts/fuzz.sh: clang's).
[ $# -gt 0 ] && PKGS="$*"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
