#!/bin/sh
# Unpacks Debian's i386 busybox-static (a real program to boot as the first
# process) into the directory given, and the peers of the user-space
# comparison suite beside it: the dynamic busybox into DIR-dyn and the C
# library (loader, libc.so.6, libresolv.so.2) into DIR-libc6.  They are
# fetched with apt-get download through the i386 architecture and unpacked
# with dpkg-deb, never installed: the two busybox packages conflict with
# each other and with the machine's own.  Needs the i386 architecture
# added (tools/debian-libs.sh does).  With "static" after DIR only
# busybox-static is unpacked (what the shell archive of tools/boot.sh needs).
set -e
dest=${1:?usage: debian-busybox.sh DIR [static]}
mkdir -p "$dest" "$dest-dyn" "$dest-libc6"
dest=$(cd "$dest" && pwd)
export DEBIAN_FRONTEND=noninteractive
# unpack PACKAGE DIR FILE: fetches the package unless DIR/FILE exists.
unpack() {
  [ -e "$2/$3" ] && return 0
  mkdir -p "$2/deb"
  (cd "$2/deb" && rm -f ./*.deb && apt-get download -qq "$1" >/dev/null 2>&1 &&
   for deb in ./*.deb; do dpkg-deb -x "$deb" "$2"; done)
  [ -e "$2/$3" ]
}
unpack busybox-static:i386 "$dest" bin/busybox
[ "${2:-}" = static ] && exit 0
unpack busybox:i386 "$dest-dyn" bin/busybox
unpack libc6:i386 "$dest-libc6" lib/i386-linux-gnu/libc.so.6
