#!/bin/sh
# Discards of the guest's ext4 reach the image files as holes: boots the
# ext4_discard suite with three fully written (not sparse) copies of alloc4k
# (tools/make-ext4-images.py) on IDE disks 0 to 2 that pass discards through
# (discard=unmap), then each file's allocated size must have shrunk (by at
# least 3 MiB for the frees on disks 0 and 1, 16 MiB for the trim on disk 2)
# and e2fsck -fn must find nothing to fix.
# Usage: tools/ext4-discard-test.sh IMAGES WORKDIR -- RUNNER-ARGS...
set -e
images=$1
work=$2
shift 3
rm -rf "$work"
mkdir -p "$work"
for i in 0 1 2; do
  cp --sparse=never "$images/alloc4k.img" "$work/d$i.img"
done
before0=$(du -k "$work/d0.img" | cut -f1)
before1=$(du -k "$work/d1.img" | cut -f1)
before2=$(du -k "$work/d2.img" | cut -f1)
python3 "$@" --qemu-args "-m 256M -drive file=$work/d0.img,format=raw,if=ide,index=0,discard=unmap \
 -drive file=$work/d1.img,format=raw,if=ide,index=1,discard=unmap -drive file=$work/d2.img,format=raw,if=ide,index=2,discard=unmap"
export PATH=/usr/sbin:/sbin:$PATH
for entry in 0:$before0:3072 1:$before1:3072 2:$before2:16384; do
  i=${entry%%:*}
  rest=${entry#*:}
  before=${rest%%:*}
  want=${rest#*:}
  after=$(du -k "$work/d$i.img" | cut -f1)
  echo "d$i.img: $before KiB allocated before, $after KiB after"
  if [ $((before - after)) -lt "$want" ]; then
    echo "d$i.img shrank by $((before - after)) KiB, less than $want KiB"
    exit 1
  fi
  e2fsck -fn "$work/d$i.img"
done
rm -rf "$work"
