#!/bin/sh
# Unpacks Debian's i386 iproute2 (ip, and tc with libxtables12) and pciutils (lspci, with the PCI
# ID list) and the i386 libraries their programs load into the directory
# given: DIR/bin/ip or DIR/usr/bin/ip, DIR/usr/bin/lspci, DIR/usr/share/misc/pci.ids
# and DIR/libs/ with one file per shared object under its soname, the
# program loader among them (tools/debian-closure.sh resolves them).
# Packages are fetched with apt-get download and unpacked with dpkg-deb,
# never installed.  Needs the i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-net-peers.sh DIR}
who=debian-net-peers
. "$(dirname "$0")/debian-closure.sh"
closure_start

fetch iproute2
ip=$dest/bin/ip
[ -x "$ip" ] || ip=$dest/usr/bin/ip
[ -x "$ip" ] || ip=$dest/sbin/ip
[ -x "$ip" ] || { echo "debian-net-peers: iproute2 has no ip" >&2; exit 1; }
resolve "$ip" iproute2
fetch libxtables12
[ -x "$dest/sbin/tc" ] || { echo "debian-net-peers: iproute2 has no sbin/tc" >&2; exit 1; }
resolve "$dest/sbin/tc" iproute2
fetch pciutils
[ -x "$dest/usr/bin/lspci" ] || { echo "debian-net-peers: pciutils has no usr/bin/lspci" >&2; exit 1; }
resolve "$dest/usr/bin/lspci" pciutils
ln -sf "${ip#"$dest"/}" "$dest/ip"
closure_finish
