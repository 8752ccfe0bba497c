#!/bin/sh
# The SCSI disk on the boot RAM LUN host: a host-made MBR written to sda
# with dd and taken up by blockdev --rereadpt, the partitions in
# /proc/partitions and sysfs, their nodes from mdev, and data written
# through a partition read back through the whole disk.
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
n=0
while [ ! -e /sys/block/sda ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
mdev -s
echo "sda-size=$(cat /sys/block/sda/size)"
dd if=/t/mbr.img of=/dev/sda bs=65536 2>/dev/null
echo "dd-status=$?"
blockdev --rereadpt /dev/sda
echo "reread=$?"
grep ' sda' /proc/partitions
mdev -s
echo "nodes=$(ls /dev | grep '^sda' | tr '\n' ' ')"
echo "p5-bytes=$(blockdev --getsize64 /dev/sda5)"
echo "p6-start=$(cat /sys/block/sda/sda6/start)"
echo sd-partition-marker | dd of=/dev/sda6 conv=notrunc 2>/dev/null
dd if=/dev/sda bs=512 skip=9216 count=1 2>/dev/null | head -c 19
echo
dd if=/dev/sda7 of=/dev/null bs=4096 2>/dev/null
echo "p7-read=$?"
d=/sys/class/scsi_disk/0:0:0:0
echo "cache=$(cat $d/cache_type) fua=$(cat $d/FUA) lbp=$(cat $d/provisioning_mode) zero=$(cat $d/zeroing_mode)"
echo "temporary write through" > $d/cache_type
echo "cache-now=$(cat $d/cache_type)"
echo 9 > $d/max_retries 2>/dev/null
echo "retries-9=$? retries=$(cat $d/max_retries)"
echo scsi-disk-done
