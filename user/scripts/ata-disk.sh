#!/bin/sh
# The ATA disk of the boot test port, seen through the SCSI disk driver:
# its identity in sysfs, a host-made MBR written with dd and taken up by
# blockdev --rereadpt, and data written through a partition read back
# through the whole disk, then discarded (WRITE SAME with UNMAP becoming
# TRIM) and read back as zeroes.
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
n=0
while [ ! -e /sys/block/sda ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
mdev -s
d=/sys/block/sda/device
echo "ata-vendor=$(cat $d/vendor) model=$(cat $d/model)"
echo "ata-size=$(cat /sys/block/sda/size)"
dd if=/t/mbr.img of=/dev/sda bs=65536 2>/dev/null
echo "dd-status=$?"
blockdev --rereadpt /dev/sda
echo "reread=$?"
mdev -s
echo "nodes=$(ls /dev | grep '^sda' | tr '\n' ' ')"
echo ata-partition-marker | dd of=/dev/sda6 conv=notrunc 2>/dev/null
sync
dd if=/dev/sda bs=512 skip=9216 count=1 2>/dev/null | head -c 20
echo
echo "cache=$(cat /sys/class/scsi_disk/0:0:0:0/cache_type)"
echo "lbp=$(cat /sys/class/scsi_disk/0:0:0:0/provisioning_mode)"
blkdiscard /dev/sda6
echo "discard=$?"
dd if=/dev/sda bs=512 skip=9216 count=1 2>/dev/null | head -c 20 | tr '\0' z
echo
echo ata-disk-done
