#!/bin/sh
# Blocks the guest's allocator hands out and takes back, judged by the
# host's e2fsprogs: boots the ext4_mballoc_fsck suite with writable copies of
# the allocator images (tools/make-ext4-images.py) on IDE disks 0 to 2, then
# e2fsck -fn must find nothing to fix and "empty1" must own the eight
# clusters the suite mapped (8 blocks, or 32 with 16 KiB clusters).
# Usage: tools/ext4-mballoc-fsck-test.sh IMAGES WORKDIR -- RUNNER-ARGS...
set -e
images=$1
work=$2
shift 3
rm -rf "$work"
mkdir -p "$work"
cp "$images/alloc1k.img" "$images/alloc4k.img" "$images/allocbig.img" "$work/"
python3 "$@" --qemu-args "-m 256M -drive file=$work/alloc1k.img,format=raw,if=ide,index=0 \
 -drive file=$work/alloc4k.img,format=raw,if=ide,index=1 -drive file=$work/allocbig.img,format=raw,if=ide,index=2"
export PATH=/usr/sbin:/sbin:$PATH
for pair in alloc1k:8 alloc4k:8 allocbig:32; do
  img=${pair%%:*}
  want=${pair##*:}
  e2fsck -fn "$work/$img.img"
  got=$(debugfs -R "blocks /empty1" "$work/$img.img" 2>/dev/null | wc -w)
  if [ "$got" != "$want" ]; then
    echo "$img.img: empty1 owns $got blocks, not $want"
    exit 1
  fi
  echo "$img.img passes e2fsck; empty1 owns $got blocks"
done
rm -rf "$work"
