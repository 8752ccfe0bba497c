#!/bin/sh
# Unpacks Debian's i386 stress-ng (a dynamic program) and the i386
# libraries it loads into the directory given: DIR/usr/bin/stress-ng, and
# DIR/libs/ with one file per shared object under its soname (the program
# loader among them), the set the boot archive carries.
# The libraries are found from the NEEDED entries of stress-ng and of each
# library found (the host's objdump -p), recursively; a soname is looked
# for in the packages already unpacked, then in the direct dependencies
# of the package that owns the object naming it, which are fetched one by
# one until one of them holds it.  Packages are fetched with apt-get
# download and unpacked with dpkg-deb, never installed.  Needs the i386
# architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-stress-ng.sh DIR}
who=debian-stress-ng
. "$(dirname "$0")/debian-closure.sh"
closure_start usr/bin/stress-ng

fetch stress-ng
resolve "$dest/usr/bin/stress-ng" stress-ng
[ -f "$dest/libs/ld-linux.so.2" ]
touch "$dest/libs.done"
