#!/bin/sh
# Unpacks Debian's i386 iputils-ping (the "ping" that opens an ICMP
# datagram socket when it has no raw-socket rights) and the i386 libraries
# it loads into the directory given: DIR/bin/ping, and DIR/libs/ with one
# file per shared object under its soname (the program loader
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
closure_place iputils-ping bin/ping bin/ping usr/bin/ping
[ -n "$placed" ] || { echo "debian-iputils: iputils-ping has no ping program" >&2; exit 1; }
closure_finish
