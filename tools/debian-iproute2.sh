#!/bin/sh
# Unpacks Debian's i386 iproute2 (the "ip" program: links, addresses and
# routes over routing netlink) and the i386 libraries it loads into the
# directory given: DIR/sbin/ip (or DIR/bin/ip), and DIR/libs/ with one
# file per shared object under its soname (the program loader among
# them), the set a boot archive carries; DIR/bin/ss, DIR/usr/sbin/genl,
# DIR/sbin/bridge (bridge ports, VLANs and forwarding entries) and
# DIR/sbin/devlink (devlink instances) load from the same set.  The libraries are found from the
# NEEDED entries (tools/debian-closure.sh).  Packages are fetched with
# apt-get download and unpacked with dpkg-deb, never installed.  Needs the
# i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-iproute2.sh DIR}
who=debian-iproute2
. "$(dirname "$0")/debian-closure.sh"
# An unpack made before the libraries of ss, bridge or devlink were gathered is made again.
[ -f "$dest/ss.done" ] && [ -f "$dest/bridge.done" ] && [ -f "$dest/devlink.done" ] || rm -f "$dest/libs.done"
closure_start

fetch iproute2
closure_place iproute2 sbin/ip sbin/ip bin/ip usr/sbin/ip usr/bin/ip
[ -n "$placed" ] || { echo "debian-iproute2: iproute2 has no ip program" >&2; exit 1; }
# ss (bin/ss) loads more libraries than ip; genl (usr/sbin/genl) a subset of ip's.
closure_place iproute2 bin/ss bin/ss usr/bin/ss sbin/ss usr/sbin/ss
[ -z "$placed" ] || touch "$dest/ss.done"
# bridge (sbin/bridge) loads the same libraries as ip.
closure_place iproute2 sbin/bridge sbin/bridge bin/bridge usr/sbin/bridge usr/bin/bridge
[ -z "$placed" ] || touch "$dest/bridge.done"
[ -f "$dest/bridge.done" ] || { echo "debian-iproute2: iproute2 has no bridge program" >&2; exit 1; }
# devlink (sbin/devlink) loads a subset of ip's libraries.
closure_place iproute2 sbin/devlink sbin/devlink bin/devlink usr/sbin/devlink usr/bin/devlink
[ -z "$placed" ] || touch "$dest/devlink.done"
[ -f "$dest/devlink.done" ] || { echo "debian-iproute2: iproute2 has no devlink program" >&2; exit 1; }
closure_finish
