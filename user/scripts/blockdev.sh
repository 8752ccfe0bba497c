#!/bin/sh
# The test disk tdisk0 through busybox: its sysfs and /proc entries, the
# node mdev makes from /sys/dev/block, the size and sector-size ioctls,
# dd patterns written and read back buffered and direct, a sync that
# reaches the disk while the device stays open, the buffer flush, and a
# toy block filesystem mounted twice on the disk sharing one instance.
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "block=$(ls /sys/block | grep -v ^loop)"
echo "size=$(cat /sys/block/tdisk0/size) range=$(cat /sys/block/tdisk0/range) ro=$(cat /sys/block/tdisk0/ro)"
dev=$(cat /sys/block/tdisk0/dev)
echo "devlink=$(ls /sys/dev/block | grep -c "^$dev$")"
grep tdisk0 /proc/partitions
mdev -s
ls -l /dev/tdisk0
echo "getsize64=$(blockdev --getsize64 /dev/tdisk0) getss=$(blockdev --getss /dev/tdisk0) getbsz=$(blockdev --getbsz /dev/tdisk0)"
# Buffered out, direct back.
yes abcdefgh | head -c 65536 > /pat
dd if=/pat of=/dev/tdisk0 bs=4096 count=16 2>/dev/null
dd if=/dev/tdisk0 of=/back bs=4096 count=16 iflag=direct 2>/dev/null
cmp /pat /back && echo buffered-direct-same
# Direct out, buffered back.
yes 12345678 | head -c 32768 > /pat2
dd if=/pat2 of=/dev/tdisk0 bs=4096 seek=32 oflag=direct 2>/dev/null
dd if=/dev/tdisk0 of=/back2 bs=4096 skip=32 count=8 2>/dev/null
cmp /pat2 /back2 && echo direct-buffered-same
# With the device held open, written pages wait in the cache until sync.
exec 3</dev/tdisk0
set -- $(cat /sys/block/tdisk0/stat)
before=$7
yes zyxwvuts | head -c 16384 | dd of=/dev/tdisk0 bs=4096 seek=64 2>/dev/null
set -- $(cat /sys/block/tdisk0/stat)
echo "cached-writes=$(($7 - before))"
sync
set -- $(cat /sys/block/tdisk0/stat)
echo "synced-writes=$(($7 - before))"
# The cached pages of the open device count as buffer memory until the flush.
grep Buffers /proc/meminfo
blockdev --flushbufs /dev/tdisk0 && echo flushbufs-status=$?
exec 3<&-
grep tdisk0 /proc/diskstats | { read major minor name reads rest; echo "diskstats=$name reads=$reads"; }
grep -e blkext -e tdisk0 /proc/devices
# The toy filesystem's first block, written through the device file; each
# new instance numbers its root after the instances so far.
printf TOYB | dd of=/dev/tdisk0 conv=notrunc 2>/dev/null
mkdir -p /a /b
mount -t tdiskfs /dev/tdisk0 /a && mount -t tdiskfs /dev/tdisk0 /b
echo "roots=$(stat -c %i /a) $(stat -c %i /b) mounts=$(grep -c '^/dev/tdisk0 /[ab] tdiskfs' /proc/mounts)"
umount /a && umount /b && mount -t tdiskfs /dev/tdisk0 /a && echo "new-instance-root=$(stat -c %i /a)"
umount /a
echo blockdev-done
