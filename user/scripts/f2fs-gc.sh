#!/bin/sh
# Cleaning a full f2fs volume (tools/f2fs-gc-test.sh): files of 512 KiB, cut from eight places of the
# host's random pattern on the second disk, fill the volume until ENOSPC,
# every second one is deleted so that each segment stays half valid, and a new file of 40 % of the
# volume must then fit: with mode=lfs no log reuses holes, so only the cleaner makes that room. The
# kept files must read back unchanged; then everything is deleted and the volume unmounted.
# With "clean START LEN" (the main area's first block and length) the half-emptied volume is cleaned by
# the cleaning ioctls instead (user/tests/f2fsio.cpp) and unmounted as it is.
# Usage: f2fs-gc.sh MOUNT-OPTIONS [clean START LEN]
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t f2fs -o "$1" /dev/sda /mnt
echo "mount=$?"
i=0
while dd if=/dev/sdb of=/mnt/f$i bs=65536 count=8 skip=$((i % 8 * 8)) 2>/dev/null; do
  i=$((i + 1))
  [ $((i % 16)) = 0 ] && sync
done
rm -f /mnt/f$i
sync
echo "filled=$([ $i -gt 100 ] && echo 1 || echo 0)"
n=$i
j=0
: > /tmp/sums
while [ $j -lt $n ]; do
  if [ $((j % 2)) = 1 ]; then rm /mnt/f$j; else sha256sum /mnt/f$j >> /tmp/sums; fi
  j=$((j + 1))
done
sync
echo "deleted=$?"
if [ "$2" = clean ]; then
  /t/f2fsio clean /mnt "$3" "$4"
  # Cleaning asked for by the ioctls is no pass of the background thread, which is off here.
  echo "bg-calls=$(cat /sys/fs/f2fs/sda/gc_background_calls)"
  umount /mnt
  echo "umount=$?"
  echo "f2fs-gc-done"
  exit 0
fi
dd if=/dev/zero of=/mnt/big bs=65536 count=$((n * 8 * 40 / 100)) 2>/tmp/big-err
echo "refill=$?"
cat /tmp/big-err | grep -v records
sync
echo "sync=$?"
echo 3 > /proc/sys/vm/drop_caches
sha256sum -c /tmp/sums > /tmp/check 2>&1
echo "kept=$?"
grep -v ': OK$' /tmp/check
rm -f /mnt/f* /mnt/big
sync
echo "emptied=$?"
umount /mnt
echo "umount=$?"
echo "f2fs-gc-done"
