#!/bin/sh
# Unpacks Debian's i386 cpupower (lists and switches the processor's idle
# states and frequencies through sysfs) and the i386 libraries it loads
# into the directory given: DIR/usr/bin/cpupower, and DIR/libs/ with one
# file per shared object under its soname (the program loader among them).
# The libraries are found from the NEEDED entries (tools/debian-closure.sh).
# Packages are fetched with apt-get download and unpacked with dpkg-deb,
# never installed.  Needs the i386 architecture added (tools/debian-libs.sh
# does).
set -e
dest=${1:?usage: debian-cpupower.sh DIR}
who=debian-cpupower
. "$(dirname "$0")/debian-closure.sh"
closure_start

# The package holding cpupower is the one whose name ends in "-cpupower".
pkg=$(apt-cache search --names-only -- '-cpupower$' | cut -d' ' -f1 | head -n 1)
[ -n "$pkg" ] || { echo "debian-cpupower: no package ends in -cpupower" >&2; exit 1; }
fetch "$pkg"
closure_place "$pkg" usr/bin/cpupower usr/bin/cpupower usr/sbin/cpupower bin/cpupower
[ -n "$placed" ] || { echo "debian-cpupower: the package has no cpupower program" >&2; exit 1; }
closure_finish
