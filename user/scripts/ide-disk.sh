#!/bin/sh
# Runs from the squashfs root on sda1 of the QEMU IDE disk: the disks and
# partitions the kernel found, a pattern written to sda5 and read back, and
# an ext2 file system made on sda6 (checked by the host after the run),
# the legacy disk ioctls and the ATA attributes of the SCSI device.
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
# The legacy disk ioctls on the disk and on a partition (its geometry start).
hdio /dev/sda
hdio /dev/sda5 | grep '^geo='
# Head unloading: not offered by this disk until the mark is cleared; a
# park request then reaches the disk, which does not confirm it. The
# request is for the longest park and is ended by a request of 0 once the
# refusal is logged: the error handler, which a loaded host may start
# late, issues a request only before its deadline. Reading a block not
# read before waits until error handling has run.
d=/sys/block/sda/device
cat $d/unload_heads 2>/dev/null
echo "unload_heads-read=$?"
echo -1 > $d/unload_heads
echo "unload_heads=$(cat $d/unload_heads)"
# The programs the wait runs are read in first: the disk answers nothing
# else while the heads are parked.
dmesg | grep -q 'head unload failed!'
usleep 1
echo 30000 > $d/unload_heads
park=$?
i=0
while ! dmesg | grep -q 'head unload failed!' && [ $i -lt 600 ]; do
  usleep 100000
  i=$((i + 1))
done
echo 0 > $d/unload_heads
dd if=/dev/sda of=/dev/null bs=512 skip=120000 count=1 2>/dev/null
echo "unload_heads-park=$park $?"
echo -2 > $d/unload_heads
cat $d/unload_heads 2>/dev/null
echo "unload_heads-marked=$?"
echo abc > $d/unload_heads 2>/dev/null
echo "unload_heads-bad=$?"
# A user scan of every slot runs error handling and waits; the disks stay.
echo "- - -" > /sys/class/scsi_host/host0/scan
echo "scan=$? $(ls /sys/block | grep -c '^sd')"
echo ide-disk-done
