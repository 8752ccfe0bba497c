#!/bin/sh
# Runs from the squashfs root on sda1 of the QEMU IDE disk: the disks and
# partitions the kernel found, a pattern written to sda5 and read back, and
# an ext2 file system made on sda6 (checked by the host after the run).
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /dev
mdev -s
echo "root=$(grep ' / ' /proc/mounts | cut -d' ' -f1-3)"
lsscsi
cat /proc/partitions
echo "nodes=$(ls /dev | grep '^sd' | tr '\n' ' ')"
fdisk -l /dev/sda | grep '^/dev/sda'
dd if=/t/pattern.bin of=/dev/sda5 bs=4096 2>/dev/null
echo "write=$?"
sync
echo 3 > /proc/sys/vm/drop_caches 2>/dev/null
echo "readback=$(dd if=/dev/sda5 bs=4096 count=256 2>/dev/null | md5sum | cut -d' ' -f1) $(md5sum /t/pattern.bin | cut -d' ' -f1)"
mke2fs -q /dev/sda6 >/dev/null
echo "mke2fs=$?"
sync
# With an injected read error in sda7 the read is reported and retried.
dd if=/dev/sda7 of=/dev/null bs=4096 count=1024 2>/dev/null
echo "sda7-read=$?"
echo ide-disk-done
