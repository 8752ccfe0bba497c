#!/bin/sh
# Unpacks Debian's i386 util-linux (chrt and taskset as peers of the
# scheduling calls; they link only the C library, which
# tools/debian-busybox.sh unpacks) into the directory given.  Fetched with
# apt-get download and unpacked with dpkg-deb, never installed: it would
# replace the machine's own.  Needs the i386 architecture added
# (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-util-linux.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -x "$dest/usr/bin/chrt" ] && [ -x "$dest/usr/bin/taskset" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
mkdir -p "$dest/deb"
cd "$dest/deb"
rm -f ./*.deb
apt-get download -qq util-linux:i386 >/dev/null 2>&1
for deb in ./*.deb; do dpkg-deb -x "$deb" "$dest"; done
[ -x "$dest/usr/bin/chrt" ] && [ -x "$dest/usr/bin/taskset" ]
