#!/bin/sh
# Page reclaim of squashfs pages: a 40 MiB file of 4 KiB blocks of an image
# on a loop device, read twice on a small machine.  The page cache cannot
# hold it, so reclaim takes its pages while it is read and the second read
# decompresses them again; both reads match the host's sum.  Single blocks
# far into the file come first, through the block-list index.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
losetup -r /dev/loop0 /t/sq/pressure.img
mount -t squashfs /dev/loop0 /mnt
for b in 9000 2047 2048 4100; do
  dd if=/mnt/pressure bs=4096 skip=$b count=1 2>/dev/null | head -n 1
done
cd /mnt
sha256sum -c /t/sq/pressure.sum
sha256sum -c /t/sq/pressure.sum
cd /
cached=$(grep '^Cached:' /proc/meminfo | tr -s ' ' | cut -d' ' -f2)
[ "$cached" -lt 40960 ] && echo "page cache below the file's size"
umount /mnt
losetup -d /dev/loop0
echo reclaim-done
