#!/bin/sh
# The ext4 write benchmark: 64 MiB into the empty file "big" of a host-made
# ext4 on IDE disk 0, then the same to the raw IDE disk 1.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t ext4 /dev/sda /mnt
/t/bench_ext4_write /mnt/big /dev/sdb
