#!/bin/sh
# The guest half of the f2fs_io test (tools/f2fs-io-test.sh): Debian's f2fs_io on the volume of
# /dev/sda. "atomic": 16 KiB of counting numbers written and committed atomically (atomic_commit),
# then 16 KiB of zeros written atomically over them and aborted (atomic_abort), which must leave the
# committed data; an empty file pinned and its pin read back (pinfile set, get).
# "check": the committed file's sha256 again after a new mount.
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
