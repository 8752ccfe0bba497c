#!/bin/sh
# Unpacks Debian's i386 smcroute (the static multicast routing daemon
# smcrouted and its control program smcroutectl) and the i386 libraries
# they load into the directory given: DIR/usr/sbin/smcrouted,
# DIR/usr/sbin/smcroutectl, and DIR/libs/ with one file per shared object
# under its soname (the program loader among them; smcrouted needs
# libsystemd0, which brings libcap2, libgcrypt20, libgpg-error0, liblz4-1,
# liblzma5 and libzstd1).  The libraries are found from the NEEDED entries
# (tools/debian-closure.sh), so every soname either program names is
# present when the set is marked complete.  Packages are fetched with
# apt-get download and unpacked with dpkg-deb, never installed.  Needs the
# i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-smcroute.sh DIR}
who=debian-smcroute
. "$(dirname "$0")/debian-closure.sh"
closure_start usr/sbin/smcroutectl

fetch smcroute
closure_place smcroute usr/sbin/smcrouted usr/sbin/smcrouted sbin/smcrouted usr/bin/smcrouted
[ -n "$placed" ] || { echo "debian-smcroute: smcroute has no smcrouted program" >&2; exit 1; }
closure_place smcroute usr/sbin/smcroutectl usr/sbin/smcroutectl sbin/smcroutectl usr/bin/smcroutectl
[ -n "$placed" ] || { echo "debian-smcroute: smcroute has no smcroutectl program" >&2; exit 1; }
closure_finish
# Every shared object the programs and libraries name must be in libs/.
for elf in "$dest/usr/sbin/smcrouted" "$dest/usr/sbin/smcroutectl" "$dest"/libs/*; do
  for so in $(objdump -p "$elf" | awk '$1 == "NEEDED" { print $2 }'); do
    [ -f "$dest/libs/$so" ] && continue
    echo "debian-smcroute: ${elf##*/} needs $so, which is missing" >&2
    rm -f "$dest/libs.done"
    exit 1
  done
done
