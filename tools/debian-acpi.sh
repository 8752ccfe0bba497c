#!/bin/sh
# Unpacks Debian's i386 acpi (its battery, thermal and cooling report) with the C library it links with into the
# directory given: DIR/usr/bin/acpi, DIR/lib/ with the program loader ...  Both
# are fetched with apt-get download and unpacked with dpkg-deb, never
# installed.  Needs the i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-acpi.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -x "$dest/usr/bin/acpi" ] && [ -f "$dest/lib/ld-linux.so.2" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
mkdir -p "$dest/deb"
cd "$dest/deb"
rm -f ./*.deb
apt-get download -qq acpi:i386 libc6:i386 >/dev/null
for deb in ./*.deb; do dpkg-deb -x "$deb" "$dest"; done
rm -f ./*.deb
[ -x "$dest/usr/bin/acpi" ]
