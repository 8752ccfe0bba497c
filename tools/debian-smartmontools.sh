#!/bin/sh
# Unpacks Debian's i386 smartmontools' smartctl and the i386 libraries it
# loads into the directory given: DIR/usr/sbin/smartctl and DIR/libs/ with
# one file per shared object under its soname, the program loader among
# them (tools/debian-closure.sh resolves them).  Packages are fetched with
# apt-get download and unpacked with dpkg-deb, never installed.  Needs the
# i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-smartmontools.sh DIR}
who=debian-smartmontools
. "$(dirname "$0")/debian-closure.sh"
closure_start usr/sbin/smartctl

fetch smartmontools
closure_place smartmontools usr/sbin/smartctl usr/sbin/smartctl sbin/smartctl
[ -n "$placed" ] || { echo "$who: smartmontools has no smartctl" >&2; exit 1; }
closure_finish
