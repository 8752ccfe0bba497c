#!/bin/sh
# Unpacks Debian's i386 inputattach and the i386 libraries it loads
# (libc6, libsystemd0 and theirs) into the directory given:
# DIR/usr/bin/inputattach and DIR/libs/ with one file per shared object
# under its soname, the program loader among them (tools/debian-closure.sh
# resolves them).  Packages are fetched with apt-get download and unpacked
# with dpkg-deb, never installed.  Needs the i386 architecture added
# (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-inputattach.sh DIR}
who=debian-inputattach
. "$(dirname "$0")/debian-closure.sh"
closure_start usr/bin/inputattach

fetch inputattach
closure_place inputattach usr/bin/inputattach usr/bin/inputattach bin/inputattach
[ -n "$placed" ] || { echo "$who: inputattach has no usr/bin/inputattach" >&2; exit 1; }
closure_finish
