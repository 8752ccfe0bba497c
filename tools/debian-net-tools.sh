#!/bin/sh
# Unpacks Debian's i386 net-tools' mii-tool (reads and writes a PHY's MII
# registers through the MII ioctls) and the i386 libraries it loads into
# the directory given: DIR/sbin/mii-tool, and DIR/libs/ with one file per
# shared object under its soname (the program loader among them).  The
# libraries are found from the NEEDED entries (tools/debian-closure.sh).
# Packages are fetched with apt-get download and unpacked with dpkg-deb,
# never installed.  Needs the i386 architecture added (tools/debian-libs.sh
# does).
set -e
dest=${1:?usage: debian-net-tools.sh DIR}
who=debian-net-tools
. "$(dirname "$0")/debian-closure.sh"
closure_start

fetch net-tools
closure_place net-tools sbin/mii-tool sbin/mii-tool usr/sbin/mii-tool
[ -n "$placed" ] || { echo "debian-net-tools: net-tools has no mii-tool program" >&2; exit 1; }
closure_finish
