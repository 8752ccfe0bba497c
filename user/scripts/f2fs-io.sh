#!/bin/sh
# The guest half of the f2fs_io test (tools/f2fs-io-test.sh): Debian's f2fs_io on the volume of
# /dev/sda. "atomic": 16 KiB of counting numbers written and committed atomically (atomic_commit),
# then 16 KiB of zeros written atomically over them and aborted (atomic_abort), which must leave the
# committed data; an empty file pinned and its pin read back (pinfile set, get).
# "check": the committed file's sha256 again after a new mount.
# "range": fallocate with and without keep-size, defrag_file of a file written in scattered blocks (its
# contents must not change), setflags/getflags, and the compression and verity commands, which this
# volume (no compression or verity feature) refuses.
# "down MODE": a synced file, then f2fs_io shutdown MODE.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t f2fs /dev/sda /mnt
echo "mount=$?"
case $1 in
atomic)
  f2fs_io write 1 0 4 inc_num atomic_commit /mnt/atom
  echo "commit=$?"
  echo "committed $(sha256sum /mnt/atom | cut -d' ' -f1) $(stat -c %s /mnt/atom)"
  echo "nonzero=$(tr -d '\000' < /mnt/atom | wc -c)"
  f2fs_io write 1 0 4 zero atomic_abort /mnt/atom
  echo "abort=$?"
  echo "after-abort $(sha256sum /mnt/atom | cut -d' ' -f1) $(stat -c %s /mnt/atom)"
  : > /mnt/pinned
  f2fs_io pinfile set /mnt/pinned
  echo "pin-set=$?"
  f2fs_io pinfile get /mnt/pinned
  echo "pin-get=$?"
  ;;
range)
  dd if=/dev/zero of=/mnt/f bs=4096 count=4 2>/dev/null
  f2fs_io fallocate 0 16384 8192 /mnt/f
  echo "fallocate=$? size=$(stat -c %s /mnt/f)"
  f2fs_io fallocate 1 24576 8192 /mnt/f
  echo "fallocate-keep=$? size=$(stat -c %s /mnt/f)"
  # Blocks of two files written in turn, each pass synced: the first file ends up scattered.
  i=0
  while [ $i -lt 8 ]; do
    echo "block $i of the scattered file" | dd of=/mnt/frag bs=4096 seek=$i conv=notrunc,sync 2>/dev/null
    echo "block $i of the other file" | dd of=/mnt/other bs=4096 seek=$i conv=notrunc,sync 2>/dev/null
    sync
    i=$((i + 1))
  done
  before=$(sha256sum /mnt/frag | cut -d' ' -f1)
  f2fs_io defrag_file 0 32768 /mnt/frag
  echo "defrag=$?"
  sync
  echo 3 > /proc/sys/vm/drop_caches 2>/dev/null
  [ "$(sha256sum /mnt/frag | cut -d' ' -f1)" = "$before" ] && echo "defrag-same=0" || echo "defrag-same=1"
  f2fs_io setflags noimmutable /mnt/f
  echo "setflags=$?"
  f2fs_io getflags /mnt/f
  echo "getflags=$?"
  for cmd in get_cblocks release_cblocks reserve_cblocks set_verity; do
    f2fs_io $cmd /mnt/f
    echo "$cmd=$?"
  done
  ;;
check)
  echo "committed $(sha256sum /mnt/atom | cut -d' ' -f1) $(stat -c %s /mnt/atom)"
  ;;
down)
  dd if=/dev/zero of=/mnt/kept bs=4096 count=16 2>/dev/null
  sync
  echo "kept=$?"
  f2fs_io shutdown "$2" /mnt
  echo "shutdown=$?"
  ;;
esac
umount /mnt
echo "umount=$?"
echo "f2fs-io-done"
