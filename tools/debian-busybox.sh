#!/bin/sh
# Unpacks Debian's i386 busybox-static (a real program to boot as the first
# process) into the directory given.  It is fetched with apt-get download and
# unpacked with dpkg-deb, never installed: it conflicts with the machine's
# busybox.  Needs the i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-busybox.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -x "$dest/bin/busybox" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
mkdir -p "$dest/deb"
cd "$dest/deb"
rm -f ./*.deb
apt-get download -qq busybox-static:i386 >/dev/null
for deb in ./*.deb; do dpkg-deb -x "$deb" "$dest"; done
[ -x "$dest/bin/busybox" ]
