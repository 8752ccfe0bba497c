#!/bin/sh
# The f2fs write benchmark: 64 MiB written into the empty file of a 256 MiB
# volume sload.f2fs made on the first IDE disk, then fsync, beside the same
# writes to the raw second IDE disk; the program's result ends the run.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t f2fs /dev/sda /mnt
echo "mount=$?"
/t/bench_f2fs /mnt/bench /dev/sdb
