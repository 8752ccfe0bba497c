#!/bin/sh
# Unpacks Debian's i386 zlib, libbz2 and liblzma static libraries (the
# kernel links libz.a, libbz2.a and liblzma.a unmodified) into the directory
# given, without
# installing them: installing would pull in the i386 C library headers and
# change the machine's own C library.  Needs root the first time (to add the
# i386 architecture and refresh the package lists; the refresh waits while
# another process holds the package lists' lock, tools/apt-wait.sh).
set -e
dest=${1:?usage: debian-libs.sh DIR}
tools=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
lib=$dest/usr/lib/i386-linux-gnu
[ -f "$lib/libz.a" ] && [ -f "$lib/libbz2.a" ] && [ -f "$lib/liblzma.a" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
sh "$tools/apt-wait.sh" apt-get update -qq >/dev/null
mkdir -p "$dest/deb"
cd "$dest/deb"
rm -f ./*.deb
apt-get download -qq zlib1g-dev:i386 libbz2-dev:i386 liblzma-dev:i386 >/dev/null
for deb in ./*.deb; do dpkg-deb -x "$deb" "$dest"; done
[ -f "$lib/libz.a" ] && [ -f "$lib/libbz2.a" ] && [ -f "$lib/liblzma.a" ]
