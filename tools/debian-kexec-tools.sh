#!/bin/sh
# Unpacks Debian's i386 kexec-tools (/sbin/kexec, dynamic) with the C
# library it links with into the directory given: DIR/sbin/kexec,
# the program loader and the C library under DIR/lib/.  Both are fetched
# with apt-get download and unpacked with dpkg-deb, never installed.
# Needs the i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-kexec-tools.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -x "$dest/sbin/kexec" ] && [ -f "$dest/lib/i386-linux-gnu/ld-linux.so.2" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
mkdir -p "$dest/deb"
cd "$dest/deb"
rm -f ./*.deb
apt-get download -qq kexec-tools:i386 libc6:i386 >/dev/null 2>&1
for deb in ./*.deb; do dpkg-deb -x "$deb" "$dest"; done
rm -f ./*.deb
[ -x "$dest/sbin/kexec" ] && [ -f "$dest/lib/i386-linux-gnu/libc.so.6" ]
