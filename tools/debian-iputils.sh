#!/bin/sh
# Unpacks Debian's i386 iputils-ping (the "ping" that opens an ICMP
# datagram socket when it has no raw-socket rights) and the i386 libraries
# it loads into the directory given: DIR/bin/ping, and DIR/libs/ with one
# file per shared object under its soname (the loader ld-linux.so.2
# among them).  The libraries are found from the NEEDED entries
# (tools/debian-closure.sh).  Packages are fetched with apt-get download
# and unpacked with dpkg-deb, never installed.  Needs the i386
# architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-iputils.sh DIR}
who=debian-iputils
. "$(dirname "$0")/debian-closure.sh"
closure_start

fetch iputils-ping
ping=""
for p in bin/ping usr/bin/ping; do
  if [ -x "$dest/$p" ] && [ ! -L "$dest/$p" ]; then ping="$dest/$p"; break; fi
done
[ -n "$ping" ] || { echo "debian-iputils: iputils-ping has no ping program" >&2; exit 1; }
resolve "$ping" iputils-ping
# One place for the program whatever the package's layout.
[ "$ping" = "$dest/bin/ping" ] || { mkdir -p "$dest/bin" && cp -L "$ping" "$dest/bin/ping"; }
closure_finish
