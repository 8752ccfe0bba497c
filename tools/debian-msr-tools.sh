#!/bin/sh
# Unpacks Debian's i386 msr-tools (rdmsr, wrmsr) and cpuid (the CPUID
# decoder) with the C library they link with into the directory given:
# DIR/usr/sbin/rdmsr, DIR/usr/bin/cpuid, DIR/lib/ with the program loader ...  All
# three are fetched with apt-get download and unpacked with dpkg-deb,
# never installed.  Needs the i386 architecture added (tools/debian-libs.sh
# does).
set -e
dest=${1:?usage: debian-msr-tools.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -x "$dest/usr/sbin/rdmsr" ] && [ -x "$dest/usr/bin/cpuid" ] && [ -f "$dest/lib/ld-linux.so.2" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
mkdir -p "$dest/deb"
cd "$dest/deb"
rm -f ./*.deb
apt-get download -qq msr-tools:i386 cpuid:i386 libc6:i386 >/dev/null
for deb in ./*.deb; do dpkg-deb -x "$deb" "$dest"; done
rm -f ./*.deb
[ -x "$dest/usr/sbin/rdmsr" ] && [ -x "$dest/usr/bin/cpuid" ]
