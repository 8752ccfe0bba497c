#!/bin/sh
# Unpacks Debian's i386 inotify-tools (inotifywait and fsnotifywait, dynamic
# programs) with libinotifytools0 and the C library they load into the
# directory given: DIR/usr/bin/ with the two programs and DIR/libs/ with
# each shared object under its soname (the program loader among
# them), the set the boot archive carries.  Packages are fetched with
# apt-get download and unpacked with dpkg-deb, never installed.  Needs the
# i386 architecture added (tools/debian-libs.sh does).
set -e
. "$(dirname "$0")/debian-closure.sh"
dest=${1:?usage: debian-inotify-tools.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -x "$dest/usr/bin/inotifywait" ] && [ -f "$dest/libs.done" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
who=debian-inotify-tools
# A partial unpack (an interrupted run) starts over from an empty directory.
closure_clear
mkdir -p "$dest/deb" "$dest/libs"
for pkg in inotify-tools libinotifytools0 libc6; do
  (cd "$dest/deb" && rm -f ./*.deb && apt-get download -qq "$pkg:i386" >/dev/null 2>&1) || {
    echo "debian-inotify-tools: cannot fetch $pkg:i386" >&2
    exit 1
  }
  dpkg-deb -x "$dest"/deb/*.deb "$dest"
done
rm -rf "$dest/deb"
# Every soname the programs and their libraries need, by name.
for so in ld-linux.so.2 libc.so.6 libinotifytools.so.0; do
  found=$(locate "$so") || { echo "debian-inotify-tools: $so not found" >&2; exit 1; }
  cp -L "$found" "$dest/libs/$so"
done
for prog in inotifywait fsnotifywait; do
  for so in $(objdump -p "$dest/usr/bin/$prog" 2>/dev/null | sed -n 's/^ *NEEDED *//p'); do
    [ -e "$dest/libs/$so" ] || { echo "debian-inotify-tools: $prog needs $so" >&2; exit 1; }
  done
done
touch "$dest/libs.done"
