#!/bin/sh
# Space allocation and range commands of the kernel's f2fs from user space (user/tests/f2fsrange.cpp, run
# by user/scripts/f2fs-range.sh) on a fresh mkfs.f2fs volume: each fallocate mode (expand,
# keep-size, punch, collapse, insert, zero range, a pinned file's whole sections), the move-range
# command, inode flags, fsxattr, features, the volume label with 2-byte and 4-byte UTF-8 characters, and
# secure trim and defragmentation of a file. The volume is a sparse 17 GiB image: smaller volumes rewrite
# data in place, where defragmentation has nothing to gain and is refused. Every check line must report 0
# or its expected error; a second boot (mode=lfs) reads the label and the moved files again and moves
# ranges under mode=lfs; a third boot turns compression on and off and runs the saved-block commands on a
# volume with the compression feature. The host's fsck.f2fs checks the volumes after every boot.
# Usage: tools/f2fs-range-test.sh WORKDIR INITRD -- RUNNER-ARGS...
set -e
work=$1
initrd=$2
shift 3
. "$(dirname "$0")/f2fs-test-common.sh"
img=$work/range.img
truncate -s 17G "$img"
mkfs.f2fs -q -f -O extra_attr,inode_checksum "$img"
disk="-drive file=$img,format=raw,if=ide,index=0"
common="--initrd $initrd --memory 256M --timeout 300"
# NAME=VALUE lines, in the order the guest prints them.
expect_run="expand=0 keep-size=0 write-reserved=0 expand-over-reserved=0 punch=0 punch-past-end=0 collapse=0 insert=0 collapse-cp=0
  insert-cp=0 collapse-last=-22 collapse-unaligned=-22 insert-at-size=-22 insert-unaligned=-22 unshare=-95
  refused-unchanged=0 zero=0 zero-keep-size=0 zero-grow=0 pin=0 pinned-expand=0 pinned-write=0 falloc-done=0
  move=0 move-source=0 move-arg-kept=0 move-back=0 move-same=0 move-overlap=-22 move-unaligned=-22
  move-past-end=-22 move-readonly-dst=-9 move-readonly-src=-9 move-bad-fd=-9 move-within=0 move-done=0
  getflags=0 setflags=0 projinherit-file=-95 projinherit-dir=0 setflags-unknown=-95 compression-no-feature=-95
  fsgetxattr=0 fssetxattr-projid=-95 getversion=0 features=0 label-empty=0 label-2byte=0 label-4byte=0
  label-too-long=0 label-kept=0 flags-done=0 trim-flags-0=-22 trim-flags-4=-22 trim-len-0=0
  trim-end-unaligned=-22 trim-past-end=-22 trim-readonly=-9 trim-zero=0 trim-zeroed=0 trim-to-end=0 trim-done=0
  defrag=0 defrag-contents=0 defrag-contiguous=0 defrag-unaligned=-22 defrag-dir=-22 defrag-done=0"
expect_check="label-after-boot=0 kept-ci=0 kept-ci-cp=0 kept-refuse=0 kept-scattered=0 kept-move=0 check-done=0
  lfs-collapse=0 lfs-move=0 lfs-insert=0 lfs-done=0"
expects() {
  for pair in $1; do printf -- "--expect ^%s\$ " "$pair"; done
}
python3 "$@" $common --reject "$reject" --qemu-args "$disk" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-range.sh run" \
  --expect '^mount=0$' $(expects "$expect_run") --expect '^umount=0$' --expect '^f2fs-range-done$' \
  > "$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
fsck_ok "$img" "$work/fsck-run"
echo "fallocate, move range, flags, label, secure trim, defragment: every check passes; fsck.f2fs passes"
python3 "$@" $common --reject "$reject" --qemu-args "$disk" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-range.sh check" \
  --expect '^mount=0$' $(expects "$expect_check") --expect '^umount=0$' --expect '^f2fs-range-done$' \
  > "$work/check.log" 2>&1 || { cat "$work/check.log"; exit 1; }
fsck_ok "$img" "$work/fsck-check"
echo "after the next boot the label and the moved blocks are kept; fsck.f2fs passes"
# The compression feature: compression on an empty file, and the saved-block commands without an engine.
cimg=$work/compress.img
truncate -s 64M "$cimg"
mkfs.f2fs -q -f -O extra_attr,inode_checksum,compression "$cimg"
expect_compress="compress-nonempty=-22 compress-on=0 get-cblocks=0 get-cblocks-plain=-22 release-two-writers=-16
  reserve-not-immutable=-22 release=0 release-again=-22 reserve=0 compress-off=0 atomic-compressed-xattr=0
  pin-compressed-xattr=0 compress-done=0"
python3 "$@" $common --reject "$reject" --qemu-args "-drive file=$cimg,format=raw,if=ide,index=0" \
  --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-range.sh compress" \
  --expect '^mount=0$' $(expects "$expect_compress") --expect '^umount=0$' --expect '^f2fs-range-done$' \
  > "$work/compress.log" 2>&1 || { cat "$work/compress.log"; exit 1; }
fsck_ok "$cimg" "$work/fsck-compress"
echo "compression flag and saved-block commands on a compression volume; fsck.f2fs passes"
[ -n "$KEEP" ] || rm -rf "$work"
