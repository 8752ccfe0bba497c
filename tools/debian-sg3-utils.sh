#!/bin/sh
# Unpacks Debian's i386 sg3-utils (sg_inq, sg_readcap, sg_reset and the
# other SCSI generic tools) and the i386 libraries they load
# (libsgutils2, libc6) into the directory given: DIR/usr/bin/sg_* and
# DIR/libs/ with one file per shared object under its soname, the program
# loader among them (tools/debian-closure.sh resolves them).  Packages are
# fetched with apt-get download and unpacked with dpkg-deb, never
# installed.  Needs the i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-sg3-utils.sh DIR}
who=debian-sg3-utils
. "$(dirname "$0")/debian-closure.sh"
closure_start usr/bin/sg_reset

fetch sg3-utils
for prog in usr/bin/sg_inq usr/bin/sg_readcap usr/bin/sg_reset; do
  [ -x "$dest/$prog" ] || { echo "$who: sg3-utils has no $prog" >&2; exit 1; }
  resolve "$dest/$prog" sg3-utils
done
closure_finish
