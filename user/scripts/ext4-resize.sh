#!/bin/sh
# Debian's e2fsprogs on mounted ext4 filesystems (tools/ext4-resize-test.sh):
# resize2fs grows the 32 MiB filesystems of sda (with the resize inode) and
# sdb (without, converted to meta_bg) online to their 256 MiB disks; on sdc
# (made by mkfs.ext3, the extent feature switched on by the host's tune2fs)
# chattr +e migrates block-mapped files to extent trees, chattr -e takes a
# small one back, and e4defrag
# moves a fragmented file onto contiguous blocks. Each disk is unmounted for
# the host's e2fsck and dumpe2fs. The e2fsprogs programs are called by path.
mkdir -p /proc /sys /dev /mnt /tmp /etc
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
ln -sf /proc/mounts /etc/mtab
for d in sda sdb; do
  mount -t ext4 /dev/$d /mnt
  echo "mount-$d=$?"
  echo "data on $d" > /mnt/before
  dmesg -c > /dev/null
  /sbin/resize2fs /dev/$d > /tmp/rs 2>&1
  r=$?
  # One resize, one start message (a conversion to meta_bg goes on).
  echo "resize-starts-$d=$(dmesg | grep -c 'resizing filesystem from')"
  sed "s/^/resize2fs-$d: /" /tmp/rs
  echo "resize2fs-$d=$r $(grep -c 'is now 262144 (1k) blocks long' /tmp/rs)"
  echo "df-$d=$(df -k /mnt | tail -1 | awk '{print $2}')"
  echo "after on $d" > /mnt/after
  echo "read-$d=$(cat /mnt/before)"
  umount /mnt
  echo "umount-$d=$?"
done
mount -t ext4 /dev/sdc /mnt
echo "mount-sdc=$?"
echo "lsattr-before=$(/usr/bin/lsattr /mnt/small | cut -c1-22 | tr -cd 'e')"
/usr/bin/chattr +e /mnt/small
echo "chattr-e=$? $(/usr/bin/lsattr /mnt/small | cut -c1-22 | tr -cd 'e')"
/usr/bin/chattr +e /mnt/big
echo "chattr-e-big=$? $(/usr/bin/lsattr /mnt/big | cut -c1-22 | tr -cd 'e')"
# Back to a block map: one extent inside the first 12 blocks goes, more do not.
/usr/bin/chattr +e /mnt/grown
/usr/bin/chattr -e /mnt/grown
echo "chattr-minus-e=$? $(/usr/bin/lsattr /mnt/grown | cut -c1-22 | tr -cd 'e')"
/usr/bin/chattr -e /mnt/big 2>/dev/null
echo "chattr-minus-e-big=$? $(/usr/bin/lsattr /mnt/big | cut -c1-22 | tr -cd 'e')"
# Two files written a block at a time in turn: each lands in many pieces.
for i in 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
  dd if=/dev/urandom of=/mnt/frag bs=4096 count=1 seek=$i conv=notrunc 2>/dev/null
  sync
  dd if=/dev/urandom of=/mnt/other bs=4096 count=1 seek=$i conv=notrunc 2>/dev/null
  sync
done
sum=$(md5sum /mnt/frag | cut -d' ' -f1)
/usr/sbin/filefrag /mnt/frag > /tmp/ff1 2>&1
before=$(grep -o '[0-9]* extents* found' /tmp/ff1 | cut -d' ' -f1)
/usr/sbin/e4defrag /mnt/frag > /tmp/defrag 2>&1
r=$?
sed 's/^/e4defrag: /' /tmp/defrag
sync
echo 3 > /proc/sys/vm/drop_caches
/usr/sbin/filefrag /mnt/frag > /tmp/ff2 2>&1
after=$(grep -o '[0-9]* extents* found' /tmp/ff2 | cut -d' ' -f1)
[ "$(md5sum /mnt/frag | cut -d' ' -f1)" = "$sum" ] && same=1 || same=0
[ "$after" -lt "$before" ] && fewer=1 || fewer=0
echo "e4defrag=$r same=$same fewer=$fewer"
echo "extents=$before $after"
umount /mnt
echo "umount-sdc=$?"
echo "resize-script-done"
