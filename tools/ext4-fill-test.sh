#!/bin/sh
# Volumes without extents filled to their end: for each run TYPE:KIND:SMALL the
# host's mkfs makes two 1 KiB-block volumes of KIND, a 96 MiB one root fills
# and a 40 MiB one a user fills before root's 15,000-byte file
# (user/scripts/ext4-fill.sh, user/tests/ext4_fill.cpp), the guest mounts
# them as TYPE, and every write() that was taken must read back after the
# remount; the host's e2fsck -fn then passes both and debugfs sees the small
# file's size.  SMALL is the part of the 15,000 bytes write() must take: all
# of them with delayed allocation (the indirect block comes from the
# reserved pool), 12,288 without (each block is allocated at write(), and
# the last page's blocks and their indirect block do not fit).
# KIND noext: mkfs.ext4 -O ^extent,^64bit,^metadata_csum; ext3: mkfs.ext3.
# Usage: tools/ext4-fill-test.sh WORKDIR [TYPE:KIND:SMALL...] -- RUNNER-ARGS...
set -e
work=$1
shift
runs=""
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  runs="$runs $1"
  shift
done
shift
[ -n "$runs" ] || runs="ext4:noext:15000 ext4:ext3:15000 ext3:ext3:12288"
export PATH="/usr/sbin:/sbin:$PATH" E2FSPROGS_FAKE_TIME=1700000000
rm -rf "$work"
mkdir -p "$work"
for run in $runs; do
  type=${run%%:*}
  kind=${run#*:}
  small=${kind#*:}
  kind=${kind%%:*}
  name=$type-$kind
  for disk in a:96M b:40M; do
    img=$work/$name-${disk%%:*}.img
    case $kind in
    noext) mkfs.ext4 -q -F -b 1024 -O ^extent,^64bit,^metadata_csum -E root_owner=0:0 "$img" "${disk##*:}" ;;
    ext3) mkfs.ext3 -q -F -b 1024 -E root_owner=0:0 "$img" "${disk##*:}" ;;
    esac
  done
  python3 "$@" --qemu-args "-drive file=$work/$name-a.img,format=raw,if=ide,index=0 -drive file=$work/$name-b.img,format=raw,if=ide,index=1" \
      --timeout 300 \
      --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-fill.sh $type" \
      --expect "^mount-a=0$" --expect "^mount-b=0$" --expect "^root-bytes=[0-9]+ err=28$" \
      --expect "^user-bytes=[0-9]+ err=28$" --expect "^leave=ok$" --expect "^small-bytes=$small err=0$" \
      --expect "^sync=0$" --expect "^umount=0$" --expect "^remount=0$" --expect "^check-root-check=ok$" \
      --expect "^check-user-check=ok$" --expect "^check-small-check=ok$" --expect "^lost=0$" \
      --expect "^umount=0$" --expect "^fill-done$" > "$work/$name.log" || { cat "$work/$name.log"; exit 1; }
  grep -E "^[a-z-]+=|^[a-z]+-[a-z]+=" "$work/$name.log" | tr -d '\r'
  for disk in a b; do
    e2fsck -fn "$work/$name-$disk.img" || { echo "$name: e2fsck of $disk failed"; exit 1; }
  done
  size=$(debugfs -R "stat /small" "$work/$name-b.img" 2>/dev/null | sed -n 's/.*Size: \([0-9]*\).*/\1/p' | head -n1)
  [ "$size" = "$small" ] || { echo "$name: small's size is $size, not $small"; exit 1; }
  echo "$name: ok"
done
rm -rf "$work"
