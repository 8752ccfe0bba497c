#!/bin/sh
# Unpacks Debian's i386 tcpdump (captures frames through a packet socket's
# memory-mapped ring with libpcap) and the i386 libraries it loads into the
# directory given: DIR/usr/bin/tcpdump, and DIR/libs/ with one file per
# shared object under its soname (the program loader among them).
# The libraries are found from the NEEDED entries (tools/debian-closure.sh).
# Packages are fetched with apt-get download and unpacked with dpkg-deb,
# never installed.  Needs the i386 architecture added (tools/debian-libs.sh
# does).
set -e
dest=${1:?usage: debian-tcpdump.sh DIR}
who=debian-tcpdump
. "$(dirname "$0")/debian-closure.sh"
closure_start

fetch tcpdump
closure_place tcpdump usr/bin/tcpdump usr/bin/tcpdump usr/sbin/tcpdump sbin/tcpdump bin/tcpdump
[ -n "$placed" ] || { echo "debian-tcpdump: tcpdump has no tcpdump program" >&2; exit 1; }
closure_finish
