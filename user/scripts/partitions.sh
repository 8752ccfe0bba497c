#!/bin/sh
# Host-made partition tables on the test disk tdisk0: an MBR (sfdisk) with
# an extended partition holding three logicals, then a GPT (sgdisk) with
# named entries, each taken up by blockdev --rereadpt; the partitions'
# sysfs attributes, uevent keys, nodes and ioctls.
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
p=/sys/block/tdisk0
dd if=/t/mbr.img of=/dev/tdisk0 bs=65536 2>/dev/null
blockdev --rereadpt /dev/tdisk0
echo "mbr-reread=$?"
echo "parts=$(ls $p | grep tdisk0p | tr '\n' ' ')"
echo "p5=$(cat $p/tdisk0p5/start) $(cat $p/tdisk0p5/size) $(cat $p/tdisk0p5/partition)"
echo "p3-size=$(cat $p/tdisk0p3/size) p7-start=$(cat $p/tdisk0p7/start)"
grep PARTN= $p/tdisk0p6/uevent
mdev -s
echo "p5-bytes=$(blockdev --getsize64 /dev/tdisk0p5)"
blockdev --setro /dev/tdisk0p1
echo "p1-ro=$(cat $p/tdisk0p1/ro) p2-ro=$(cat $p/tdisk0p2/ro)"
grep tdisk0p7 /proc/partitions
dd if=/t/gpt.img of=/dev/tdisk0 bs=65536 2>/dev/null
blockdev --rereadpt /dev/tdisk0
echo "gpt-reread=$?"
echo "parts=$(ls $p | grep tdisk0p | tr '\n' ' ')"
echo "gpt-p2=$(cat $p/tdisk0p2/start) $(cat $p/tdisk0p2/size)"
grep PARTNAME $p/tdisk0p1/uevent $p/tdisk0p2/uevent
echo partitions-done
