#!/bin/sh
# Unpacks Debian's i386 strace and the C library it links with (a real
# tracer to run under the kernel) into the directory given.  Both are
# fetched with apt-get download and unpacked with dpkg-deb, never
# installed: they would replace the machine's own strace and C library.
# Needs the i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-strace.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -x "$dest/usr/bin/strace" ] && [ -f "$dest/lib/ld-linux.so.2" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
mkdir -p "$dest/deb"
cd "$dest/deb"
rm -f ./*.deb
apt-get download -qq strace:i386 libc6:i386 >/dev/null
for deb in ./*.deb; do dpkg-deb -x "$deb" "$dest"; done
[ -x "$dest/usr/bin/strace" ]
