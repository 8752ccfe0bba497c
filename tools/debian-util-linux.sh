#!/bin/sh
# Unpacks Debian's i386 util-linux (the system utilities: ipcmk, ipcs,
# ipcrm, lsipc, unshare, chrt, taskset, prlimit, flock ...) and the i386
# libraries its programs load into the directory given: DIR/usr/bin/...,
# and DIR/libs/ with one file per shared object under its soname (the
# loader ld-linux.so.2 among them), the set a boot archive carries.
# The libraries are found from the NEEDED entries of the programs and of
# each library found (the host's objdump -p), recursively; a soname is
# looked for in the packages already unpacked, then in the direct
# dependencies of the package that owns the object naming it, fetched one
# by one until one of them holds it.  Packages are fetched with apt-get
# download and unpacked with dpkg-deb, never installed.  Needs the i386
# architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-util-linux.sh DIR}
who=debian-util-linux
. "$(dirname "$0")/debian-closure.sh"
closure_start
programs="ipcmk ipcs ipcrm lsipc unshare chrt taskset prlimit flock"

fetch util-linux
for p in $programs; do
  [ -x "$dest/usr/bin/$p" ] || { echo "debian-util-linux: util-linux has no usr/bin/$p" >&2; exit 1; }
  resolve "$dest/usr/bin/$p" util-linux
done
closure_finish
