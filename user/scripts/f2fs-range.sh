#!/bin/sh
# The guest half of the f2fs range test (tools/f2fs-range-test.sh): /t/f2fsrange on the volume of
# /dev/sda. "run": every fallocate mode, the move-range command, flags, fsxattr, features, the volume
# label, secure trim and defragmentation (each prints NAME=RESULT lines). "check": after a new mount in
# mode=lfs, the label and the files the first boot left, then range moves under mode=lfs. "compress":
# compression and the saved-block commands on a volume with the compression feature.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
# The second boot mounts in mode=lfs.
if [ "$1" = check ]; then mount -t f2fs -o mode=lfs /dev/sda /mnt; else mount -t f2fs /dev/sda /mnt; fi
echo "mount=$?"
case $1 in
run)
  mkdir -p /mnt/r
  for mode in falloc move flags trim defrag; do
    /t/f2fsrange $mode /mnt/r
    echo "$mode-done=$?"
  done
  ;;
compress)
  mkdir -p /mnt/r
  /t/f2fsrange compress /mnt/r
  echo "compress-done=$?"
  ;;
check)
  /t/f2fsrange check /mnt/r
  echo "check-done=$?"
  /t/f2fsrange lfs /mnt/r
  echo "lfs-done=$?"
  ;;
esac
umount /mnt
echo "umount=$?"
echo "f2fs-range-done"
