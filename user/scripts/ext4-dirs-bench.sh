#!/bin/sh
# The ext4 directory benchmark: creates plus unlinks of 10 000 empty files
# in one indexed directory of the ext4 on IDE disk 0 (any host-made ext4,
# e.g. mkfs.ext4 -q img 64M), beside the same in a tmpfs directory.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t ext4 /dev/sda /mnt
mount -t tmpfs tmpfs /tmp
mkdir /mnt/bench /tmp/bench
/t/ext4_dirs bench /mnt/bench /tmp/bench
umount /mnt
