#!/bin/sh
# Unpacks Debian's i386 e2fsprogs (mke2fs, e2fsck, debugfs, dumpe2fs,
# tune2fs, resize2fs, chattr, lsattr, filefrag, e4defrag) and the i386
# libraries its programs load into the directory given: DIR/sbin/..., and DIR/libs/ with one file per shared object under
# its soname (the program loader among them), the set a boot archive
# carries.  Packages are fetched with apt-get download and unpacked with
# dpkg-deb, never installed (tools/debian-closure.sh).
set -e
dest=${1:?usage: debian-e2fsprogs.sh DIR}
who=debian-e2fsprogs
. "$(dirname "$0")/debian-closure.sh"
closure_start sbin/mke2fs
programs="mke2fs e2fsck debugfs dumpe2fs tune2fs resize2fs"

fetch e2fsprogs
for p in $programs; do
  [ -x "$dest/sbin/$p" ] || { echo "debian-e2fsprogs: e2fsprogs has no sbin/$p" >&2; exit 1; }
  resolve "$dest/sbin/$p" e2fsprogs
done
for p in usr/bin/chattr usr/bin/lsattr usr/sbin/filefrag usr/sbin/e4defrag; do
  [ -x "$dest/$p" ] || { echo "debian-e2fsprogs: e2fsprogs has no $p" >&2; exit 1; }
  resolve "$dest/$p" e2fsprogs
done
closure_finish
