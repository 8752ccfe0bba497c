#!/bin/sh
# Unpacks Debian's i386 iproute2 (the "ip" program: links, addresses and
# routes over routing netlink) and the i386 libraries it loads into the
# directory given: DIR/sbin/ip (or DIR/bin/ip), and DIR/libs/ with one
# file per shared object under its soname (the loader ld-linux.so.2 among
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

# place NAME WANT PATH...: the first PATH under DIR that is a program and no
# link gets its libraries, is copied to WANT when it stands elsewhere, and
# marks DIR/NAME.done.
place() {
  name=$1 want=$2
  shift 2
  for p in "$@"; do
    if [ -x "$dest/$p" ] && [ ! -L "$dest/$p" ]; then
      resolve "$dest/$p" iproute2
      [ "$p" = "$want" ] || { mkdir -p "$dest/${want%/*}" && cp -L "$dest/$p" "$dest/$want"; }
      touch "$dest/$name.done"
      return 0
    fi
  done
}

fetch iproute2
ip=""
for p in sbin/ip bin/ip usr/sbin/ip usr/bin/ip; do
  if [ -x "$dest/$p" ] && [ ! -L "$dest/$p" ]; then ip="$dest/$p"; break; fi
done
[ -n "$ip" ] || { echo "debian-iproute2: iproute2 has no ip program" >&2; exit 1; }
resolve "$ip" iproute2
# One place for the program whatever the package's layout.
[ "$ip" = "$dest/sbin/ip" ] || { mkdir -p "$dest/sbin" && cp -L "$ip" "$dest/sbin/ip"; }
# ss (bin/ss) loads more libraries than ip; genl (usr/sbin/genl) a subset of ip's.
place ss bin/ss bin/ss usr/bin/ss sbin/ss usr/sbin/ss
# bridge (sbin/bridge) loads the same libraries as ip.
place bridge sbin/bridge sbin/bridge bin/bridge usr/sbin/bridge usr/bin/bridge
[ -f "$dest/bridge.done" ] || { echo "debian-iproute2: iproute2 has no bridge program" >&2; exit 1; }
# devlink (sbin/devlink) loads a subset of ip's libraries.
place devlink sbin/devlink sbin/devlink bin/devlink usr/sbin/devlink usr/bin/devlink
[ -f "$dest/devlink.done" ] || { echo "debian-iproute2: iproute2 has no devlink program" >&2; exit 1; }
closure_finish
