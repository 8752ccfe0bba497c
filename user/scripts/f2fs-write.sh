#!/bin/sh
# An f2fs volume on the IDE disk mounted read-write; reads that update access
# times dirty inode records, sync writes them out with a checkpoint, then the
# unmount; the host then checks the image with fsck.f2fs and dump.f2fs
# (tools/f2fs-write-test.sh).
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t f2fs /dev/sda /mnt
echo "rw-mount=$?"
echo "mode=$(grep ' /mnt ' /proc/mounts | cut -d' ' -f3-4 | cut -d, -f1)"
ls -a /mnt > /dev/null
cat /mnt/init.sh > /dev/null 2>&1
sync
echo "sync=$?"
umount /mnt
echo "umount=$?"
echo "f2fs-write-done"
