#!/bin/sh
# Unpacks Debian's i386 system utilities ipcmk, ipcs, ipcrm, lsipc,
# unshare, chrt, taskset, prlimit, flock, setpriv and lsblk (one Debian
# package ships them all) and the i386 libraries they load into the
# directory given: DIR/usr/bin/... (lsblk copied there from bin/ where the
# package has it), and DIR/libs/ with one file per shared object under its
# soname (Debian's program loader among them), the set a boot archive
# carries.  The libraries are found from the NEEDED entries of the programs
# and of each library found (the host's objdump -p), recursively; a soname
# is looked for in the packages already unpacked, then in the direct
# dependencies of the package that owns the object naming it, fetched one
# by one until one of them holds it.  Packages are fetched with apt-get
# download and unpacked with dpkg-deb, never installed.  Needs the i386
# architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-ipc-sched-tools.sh DIR}
who=debian-ipc-sched-tools
. "$(dirname "$0")/debian-closure.sh"
closure_start usr/bin/lsblk
programs="ipcmk ipcs ipcrm lsipc unshare chrt taskset prlimit flock setpriv"
# The package that ships them is the one that owns the host's chrt (a
# package every Debian system has).
package=$(dpkg -S "$(readlink -f "$(command -v chrt)")" 2>/dev/null | sed -n '1s/:.*//p')
[ -n "$package" ] || { echo "$who: no host package owns chrt" >&2; exit 1; }

fetch $package
for p in $programs; do
  [ -x "$dest/usr/bin/$p" ] || { echo "$who: the package has no usr/bin/$p" >&2; exit 1; }
  resolve "$dest/usr/bin/$p" $package
done
closure_place $package usr/bin/lsblk usr/bin/lsblk bin/lsblk
[ -n "$placed" ] || { echo "$who: the package has no lsblk" >&2; exit 1; }
closure_finish
