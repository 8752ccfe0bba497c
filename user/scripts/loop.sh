#!/bin/sh
# A host-made MBR image on a loop device through busybox losetup: its
# partitions scanned at binding, the loop attributes, data written through
# a partition reaching the backing file, detaching, and the offset and
# read-only options.
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
# The devices made at start-up (max_loop of them, 8 without it).
echo "loops=$(ls /sys/block | grep -c '^loop[0-9]*$')"
cp /t/mbr.img /mbr.img
losetup -fP /mbr.img
echo "losetup-status=$?"
mdev -s
p=/sys/block/loop0
echo "parts=$(ls $p | grep loop0p | tr '\n' ' ')"
echo "p5=$(cat $p/loop0p5/start) $(cat $p/loop0p5/size) $(cat $p/loop0p5/partition)"
echo "backing=$(cat $p/loop/backing_file) offset=$(cat $p/loop/offset) partscan=$(cat $p/loop/partscan)"
echo "loop-bytes=$(blockdev --getsize64 /dev/loop0)"
yes loopdata | head -c 4096 > /pat
dd if=/pat of=/dev/loop0p1 bs=4096 conv=fsync 2>/dev/null
dd if=/mbr.img bs=512 skip=2048 count=8 2>/dev/null | cmp - /pat && echo through-loop-same
dd if=/dev/loop0p6 bs=512 count=1 2>/dev/null | wc -c
# A discard punches the backing file: the range reads back as zeros.
yes fill | head -c 65536 | dd of=/dev/loop0 bs=65536 seek=64 conv=fsync 2>/dev/null
blkdiscard -o 4194304 -l 65536 /dev/loop0
echo "blkdiscard=$?"
head -c 65536 /dev/zero > /zeros
dd if=/mbr.img bs=65536 skip=64 count=1 2>/dev/null | cmp - /zeros && echo punched-zeros
losetup -d /dev/loop0
echo "detach=$? size=$(cat $p/size) parts=$(ls $p | grep -c loop0p)"
losetup -r -o 1048576 /dev/loop1 /mbr.img
echo "ro=$(cat /sys/block/loop1/ro) offset=$(cat /sys/block/loop1/loop/offset) size=$(cat /sys/block/loop1/size)"
dd if=/dev/loop1 bs=4096 count=1 2>/dev/null | cmp - /pat && echo offset-same
losetup -d /dev/loop1
cp /t/gpt.img /gpt.img
losetup -fP /gpt.img
losetup /dev/loop0
grep PARTNAME /sys/block/loop0/loop0p1/uevent /sys/block/loop0/loop0p2/uevent
# Detached while held open: cleared automatically at the last close.
exec 3</dev/loop0
losetup -d /dev/loop0
echo "held: autoclear=$(cat $p/loop/autoclear) size=$(cat $p/size)"
exec 3<&-
echo "closed: size=$(cat $p/size) parts=$(ls $p | grep -c loop0p)"
# Opening a number not created yet creates the device.
mknod /dev/loop12 b 7 12
blockdev --getsize64 /dev/loop12
echo "loop12=$(ls /sys/block | grep -c '^loop12$')"
echo loop-done
