#!/bin/sh
# The IDE disk boot test: boots with fresh copies of the host-made images
# (tools/make-ide-images.sh) on QEMU pc's IDE channels, then checks on the
# host what the guest wrote: the pattern in sda5 byte for byte, and the
# ext2 file system on sda6 with the host's e2fsck.
# With IDE_BLKDEBUG set, the first disk sits behind QEMU's blkdebug driver
# with those rules (one injected read error).
# Usage: tools/ide-disk-test.sh IMAGES WORKDIR -- RUNNER-ARGS...
set -e
images=$1
work=$2
shift 3
rm -rf "$work"
mkdir -p "$work"
cp "$images/ide.img" "$work/ide.img"
cp "$images/gpt.img" "$work/gpt.img"
disk=$work/ide.img
[ -n "$IDE_BLKDEBUG" ] && disk=blkdebug:$IDE_BLKDEBUG:$disk
python3 "$@" --qemu-args "-drive file=$disk,format=raw,if=ide,index=0 \
 -drive file=$work/gpt.img,format=raw,if=none,id=d2 -device ide-hd,drive=d2,bus=ide.1,unit=1 \
 -device ide-cd,bus=ide.1,unit=0"
dd if="$work/ide.img" of="$work/sda5" bs=512 skip=36864 count=2048 status=none
cmp "$images/pattern.bin" "$work/sda5"
echo "sda5 matches the pattern"
dd if="$work/ide.img" of="$work/sda6" bs=512 skip=55296 count=16384 status=none
PATH=/usr/sbin:/sbin:$PATH e2fsck -fn "$work/sda6"
echo "sda6 passes e2fsck"
rm -rf "$work"
