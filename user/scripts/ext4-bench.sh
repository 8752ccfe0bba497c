#!/bin/sh
# The ext4 read benchmark: the 64 MiB file of the host-made tree on the IDE
# disk, read cold right after a read-only mount, beside the raw disk.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t ext4 -o ro /dev/sda /mnt
/t/bench_ext4 /mnt $(cat /t/big.ino) /dev/sda
umount /mnt
