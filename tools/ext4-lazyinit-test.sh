#!/bin/sh
# ext4's lazy inode-table initialisation judged by the host's e2fsprogs:
# mkfs.ext4 makes a 32-group image with lazy_itable_init=1 (none of its
# inode tables marked zeroed, checked here first), three copies go to IDE
# disks 0 to 2 and the ext4_lazyinit suite runs.  Afterwards dumpe2fs must
# show ITABLE_ZEROED on every group of disk 0 (the thread ran to its end),
# and e2fsck -fn must pass on all three, disk 1 included (unmounted while
# the thread worked on it) and disk 2 (remounted read-only while a request
# was pending).
# Usage: tools/ext4-lazyinit-test.sh WORKDIR -- RUNNER-ARGS...
set -e
work=$1
shift 2
export PATH=/usr/sbin:/sbin:$PATH
rm -rf "$work"
mkdir -p "$work"
mkfs.ext4 -q -F -b 1024 -g 2048 -E lazy_itable_init=1,nodiscard "$work/d0.img" 64M >/dev/null
zeroed() { dumpe2fs "$1" 2>/dev/null | grep '^Group [0-9]' | grep -c 'ITABLE_ZEROED' || true; }
groups=$(dumpe2fs "$work/d0.img" 2>/dev/null | grep -c '^Group [0-9]' || true)
before=$(zeroed "$work/d0.img")
if [ "$groups" != 32 ] || [ "$before" != 0 ]; then
  echo "mkfs made $groups groups with $before inode tables zeroed, not 32 with none"
  exit 1
fi
cp --sparse=always "$work/d0.img" "$work/d1.img"
cp --sparse=always "$work/d0.img" "$work/d2.img"
python3 "$@" --qemu-args "-m 256M -drive file=$work/d0.img,format=raw,if=ide,index=0 \
 -drive file=$work/d1.img,format=raw,if=ide,index=1 -drive file=$work/d2.img,format=raw,if=ide,index=2"
for entry in d0:32 d1:any d2:any; do
  img=${entry%%:*}
  want=${entry#*:}
  e2fsck -fn "$work/$img.img"
  got=$(zeroed "$work/$img.img")
  echo "$img.img passes e2fsck; $got of $groups inode tables zeroed"
  if [ "$want" != any ] && [ "$got" != "$want" ]; then
    echo "$img.img: $got inode tables zeroed, not $want"
    exit 1
  fi
done
rm -rf "$work"
