#!/bin/sh
# The squashfs read benchmark: a 16 MiB file of an xz image on a loop
# device, read cold right after the mount, then cached.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
losetup -r /dev/loop0 /t/sq/big.img
mount -t squashfs -o ro /dev/loop0 /mnt
/t/bench_squashfs /mnt/big
umount /mnt
losetup -d /dev/loop0
