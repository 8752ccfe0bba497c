#!/bin/sh
# Unpacks Debian's i386 netcat-traditional (bin/nc.traditional, a UDP
# peer of the datagram tests) into the directory given.  Its C library is
# the one tools/debian-busybox.sh unpacks.  The package is fetched with
# apt-get download and unpacked with dpkg-deb, never installed.  Needs the
# i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-netcat.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -x "$dest/bin/nc.traditional" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
mkdir -p "$dest/deb"
(cd "$dest/deb" && rm -f ./*.deb && apt-get download -qq netcat-traditional:i386 >/dev/null 2>&1) || {
  echo "debian-netcat: cannot fetch netcat-traditional:i386" >&2
  exit 1
}
dpkg-deb -x "$dest"/deb/*.deb "$dest"
rm -rf "$dest/deb"
[ -x "$dest/bin/nc.traditional" ]
