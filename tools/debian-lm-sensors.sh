#!/bin/sh
# Unpacks Debian's i386 lm-sensors (sensors) with libsensors5, its
# configuration and the C library into the directory given:
# DIR/usr/bin/sensors, DIR/usr/lib/i386-linux-gnu/libsensors.so.5,
# DIR/etc/sensors3.conf, DIR/lib/ with the program loader ...  All are fetched with apt-get download and unpacked with dpkg-deb, never
# installed.  Needs the i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-lm-sensors.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -x "$dest/usr/bin/sensors" ] && [ -f "$dest/lib/ld-linux.so.2" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
mkdir -p "$dest/deb"
cd "$dest/deb"
rm -f ./*.deb
apt-get download -qq lm-sensors:i386 libsensors5:i386 libsensors-config libc6:i386 >/dev/null
for deb in ./*.deb; do dpkg-deb -x "$deb" "$dest"; done
rm -f ./*.deb
[ -x "$dest/usr/bin/sensors" ]
