#!/bin/sh
# Host-made squashfs images on loop devices through busybox: every regular
# file byte-exact against the host's sums for each block size and filter,
# the links, devices, owners and the 2000-name directory, statfs, a remount
# that stays read-only, detaching while mounted (autoclear), and the
# refusals of a gzip image, a cut image and one patched to 2048-byte blocks.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
for img in xz bcj b4k b1m; do
  losetup -r /dev/loop0 /t/sq/$img.img
  mount -t squashfs /dev/loop0 /mnt
  echo "mount-$img=$?"
  (cd /mnt && sha256sum -c /t/sq/sums.txt > /sums.out 2>&1)
  echo "sums-$img=$? ok=$(grep -c ': OK$' /sums.out)"
  umount /mnt
  losetup -d /dev/loop0
done
# A writable loop this time: the image itself makes the mount read-only.
losetup /dev/loop0 /t/sq/xz.img
mount -t squashfs /dev/loop0 /mnt
stat -c '%n %F %t:%T %a' /mnt/dev /mnt/blk /mnt/fifo
echo "link=$(readlink /mnt/link) long=$(readlink /mnt/longlink | wc -c) hard=$(stat -c '%h %u:%g %a' /mnt/hard)"
echo "many=$(ls /mnt/many | wc -l) f1999=$(cat /mnt/many/f1999) deep=$(cat /mnt/deep/a/b/c/file)"
echo "empty=$(stat -c '%s %b' /mnt/empty) sparse-blocks=$(stat -c '%b' /mnt/sparse)"
echo "statfs=$(stat -f -c '%t %S %a %f' /mnt)"
grep ' /mnt ' /proc/mounts | cut -d' ' -f3,4
mount -o remount,rw /mnt
echo "remount-rw=$? $(grep ' /mnt ' /proc/mounts | cut -d' ' -f4)"
touch /mnt/new 2>/dev/null || echo "write refused"
# Detached while mounted: cleared at the unmount.
losetup -d /dev/loop0
echo "detached: autoclear=$(cat /sys/block/loop0/loop/autoclear) small=$(cat /mnt/small.txt | wc -c)"
umount /mnt
echo "unmounted: size=$(cat /sys/block/loop0/size)"
for img in gzip cut b2048; do
  losetup -r /dev/loop1 /t/sq/$img.img
  mount -t squashfs /dev/loop1 /mnt 2>/dev/null
  echo "refused-$img=$?"
  losetup -d /dev/loop1
done
echo squashfs-done
