#!/bin/sh
# Unpacks Debian's i386 f2fs-tools (for its f2fs_io, a dynamic program)
# with the C library it loads into the directory given: DIR/sbin/f2fs_io
# and DIR/libs/ with each shared object under its soname (the program
# loader among them), the set the boot archive carries.  Packages are
# fetched with apt-get download and unpacked with dpkg-deb, never
# installed.  Needs the i386 architecture added (tools/debian-libs.sh does).
set -e
. "$(dirname "$0")/debian-closure.sh"
dest=${1:?usage: debian-f2fs-io.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -x "$dest/sbin/f2fs_io" ] && [ -f "$dest/libs.done" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
who=debian-f2fs-io
# A partial unpack (an interrupted run) starts over from an empty directory.
closure_clear
mkdir -p "$dest/deb" "$dest/libs"
for pkg in f2fs-tools libc6; do
  (cd "$dest/deb" && rm -f ./*.deb && apt-get download -qq "$pkg:i386" >/dev/null 2>&1) || {
    echo "debian-f2fs-io: cannot fetch $pkg:i386" >&2
    exit 1
  }
  dpkg-deb -x "$dest"/deb/*.deb "$dest"
done
rm -rf "$dest/deb"
# Every soname the program needs (its dynamic section), and the loader.
for so in ld-linux.so.2 $(objdump -p "$dest/sbin/f2fs_io" 2>/dev/null | sed -n 's/^ *NEEDED *//p'); do
  found=$(locate "$so") || { echo "debian-f2fs-io: $so not found" >&2; exit 1; }
  cp -L "$found" "$dest/libs/$so"
done
for so in $(objdump -p "$dest/libs/libc.so.6" 2>/dev/null | sed -n 's/^ *NEEDED *//p'); do
  [ -e "$dest/libs/$so" ] || { echo "debian-f2fs-io: libc.so.6 needs $so" >&2; exit 1; }
done
touch "$dest/libs.done"
