#!/bin/sh
# Writes into files sload.f2fs made (tools/f2fs-data-write-test.sh), the data taken
# from the second disk: a block range
# rewritten in place of old data with dd conv=notrunc, an append, a hole of a
# sparse file filled, a small inline file grown past its inode; then sync, a
# file grown until the volume is full, and unmount. The check phase mounts read-only and prints the same sums.
# Usage: f2fs-data-write.sh write OPTIONS | check
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
sums() {
  for f in data log sparse small; do echo "sum-$f=$(sha256sum /mnt/$f | cut -d' ' -f1)"; done
}
if [ "$1" = write ]; then
  mount -t f2fs -o "$2" /dev/sda /mnt
  echo "mount=$?"
  grep -q '^/dev/sda /mnt f2fs rw' /proc/mounts
  echo "mount-rw=$?"
  dd if=/dev/sdb of=/mnt/data bs=4096 seek=3 count=5 conv=notrunc 2>/dev/null
  echo "dd-notrunc=$?"
  dd if=/dev/sdb of=/mnt/data bs=1000 seek=77 count=3 conv=notrunc 2>/dev/null
  echo "dd-unaligned=$?"
  echo "appended line" >> /mnt/log
  echo "append=$?"
  dd if=/dev/sdb of=/mnt/sparse bs=4096 seek=40 count=3 conv=notrunc 2>/dev/null
  echo "sparse-fill=$?"
  dd if=/dev/sdb of=/mnt/small bs=1000 seek=1 count=6 conv=notrunc 2>/dev/null
  echo "inline-grow=$?"
  sync
  echo "sync=$?"
  sums
  # A full volume: the writer gets ENOSPC, the volume stays sound.
  dd if=/dev/zero of=/mnt/fill bs=65536 2>/tmp/fill-err
  echo "fill=$?"
  echo "fill-enospc=$(grep -c 'No space left on device' /tmp/fill-err)"
  sync
  echo "sync-full=$?"
  umount /mnt
  echo "umount=$?"
else
  mount -t f2fs -o ro /dev/sda /mnt
  echo "mount=$?"
  echo 3 > /proc/sys/vm/drop_caches
  sums
  umount /mnt
  echo "umount=$?"
fi
echo "f2fs-data-write-done"
