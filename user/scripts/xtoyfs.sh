#!/bin/sh
# The extent-mapped test filesystem on QEMU pc's IDE disk (an image made by
# tools/mkxtoyfs.py, sda), run by busybox sh as the first program: direct
# reads of a file with holes and an unwritten extent copied onto the raw
# disk's scratch area, a direct write over a file's first block, the
# file's extent map and hole and data positions from extent_probe, swapon of
# a file with a hole refused and of a fully allocated one accepted, an
# access list set and read back and deciding an unprivileged open.  The
# host compares the disk afterwards.
B=/bin/busybox
export PATH=/bin:/usr/bin
$B mkdir -p /proc /sys /dev /mnt
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
n=0
while [ ! -e /sys/block/sda ] && [ $n -lt 100 ]; do $B sleep 0.1; n=$((n + 1)); done
$B mknod /dev/sda b 8 0
$B mount -t xtoyfs /dev/sda /mnt && echo "mount=0"
# 40 KiB of /mnt/data to the disk at 896 KiB, both sides direct.
$B dd if=/mnt/data of=/dev/sda bs=4096 seek=224 iflag=direct oflag=direct 2>/dev/null
echo "dd-read=$?"
$B dd if=/mnt/swap_one of=/mnt/data bs=4096 count=1 iflag=direct oflag=direct conv=notrunc 2>/dev/null
echo "dd-write=$?"
$B dd if=/mnt/data of=/dev/null bs=4096 skip=2 count=1 oflag=direct 2>/dev/null
/t/extent_probe /mnt/data 0 8192 36864 40960
$B swapon /mnt/swap_hole 2>/dev/null || echo "swapon-hole refused"
/t/extent_probe -s /mnt/swap_hole
$B swapon /mnt/swap_one && echo "swapon-one=0"
$B cat /proc/swaps
$B swapoff /mnt/swap_one && echo "swapoff=0"
/t/extent_probe -a /mnt/data /mnt/swap_hole 1000
$B umount /mnt && echo "umount=0"
$B sync
echo "xtoyfs script done"
