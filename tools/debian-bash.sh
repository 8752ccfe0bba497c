#!/bin/sh
# Unpacks Debian's i386 bash-static (a second real shell to boot as the
# first process; its "read -t" waits in pselect) into the directory given.
# It is fetched with apt-get download and unpacked with dpkg-deb, never
# installed.  Needs the i386 architecture added (tools/debian-libs.sh does).
set -e
dest=${1:?usage: debian-bash.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -x "$dest/bin/bash-static" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
mkdir -p "$dest/deb"
cd "$dest/deb"
rm -f ./*.deb
apt-get download -qq bash-static:i386 >/dev/null
for deb in ./*.deb; do dpkg-deb -x "$deb" "$dest"; done
[ -x "$dest/bin/bash-static" ]
