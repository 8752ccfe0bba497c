#!/bin/sh
# Unpacks Debian's i386 usbutils (lsusb, usb-devices, usbreset and, where
# the package has it, usbhid-dump) and the i386 libraries lsusb loads
# (libusb-1.0-0, libudev1, libc6) into the directory given:
# DIR/usr/bin/lsusb and DIR/libs/ with one file per shared object under its
# soname, the program loader among them (tools/debian-closure.sh resolves
# them).  Packages are fetched with apt-get download and unpacked with
# dpkg-deb, never installed.  Needs the i386 architecture added
# (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-usbutils.sh DIR}
who=debian-usbutils
. "$(dirname "$0")/debian-closure.sh"
closure_start usr/bin/lsusb

fetch usbutils
[ -x "$dest/usr/bin/lsusb" ] || { echo "$who: usbutils has no usr/bin/lsusb" >&2; exit 1; }
for prog in usr/bin/lsusb usr/bin/usbreset usr/bin/usbhid-dump; do
  [ -x "$dest/$prog" ] && resolve "$dest/$prog" usbutils
done
closure_finish
