#!/bin/sh
# Unpacks Debian's i386 hdparm and the i386 libraries it loads (libc6)
# into the directory given: DIR/sbin/hdparm and DIR/libs/ with one file
# per shared object under its soname, the program loader among them
# (tools/debian-closure.sh resolves them).  Packages are fetched with
# apt-get download and unpacked with dpkg-deb, never installed.  Needs the
# i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-hdparm.sh DIR}
who=debian-hdparm
. "$(dirname "$0")/debian-closure.sh"
closure_start sbin/hdparm

fetch hdparm
closure_place hdparm sbin/hdparm sbin/hdparm usr/sbin/hdparm
[ -n "$placed" ] || { echo "$who: hdparm has no sbin/hdparm" >&2; exit 1; }
closure_finish
