#!/bin/sh
# Unpacks Debian's i386 ethtool (reads and changes a device's settings
# over the ethtool netlink family and the SIOCETHTOOL ioctl) and the i386
# libraries it loads into the directory given: DIR/sbin/ethtool, and
# DIR/libs/ with one file per shared object under its soname (the program
# loader among them).  The libraries are found from the NEEDED
# entries (tools/debian-closure.sh).  Packages are fetched with apt-get
# download and unpacked with dpkg-deb, never installed.  Needs the i386
# architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-ethtool.sh DIR}
who=debian-ethtool
. "$(dirname "$0")/debian-closure.sh"
closure_start

fetch ethtool
closure_place ethtool sbin/ethtool sbin/ethtool usr/sbin/ethtool bin/ethtool usr/bin/ethtool
[ -n "$placed" ] || { echo "debian-ethtool: ethtool has no ethtool program" >&2; exit 1; }
closure_finish
