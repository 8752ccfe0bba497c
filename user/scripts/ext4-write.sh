#!/bin/sh
# ext4's write paths on an IDE disk the host made (tools/ext4-write-test.sh):
# busybox cp, dd, truncate and fallocate into files mkfs made, then the
# range-operation program, sync and unmount.  MODE picks the filesystem
# type and data mode (noextent: ext4 without extents, on block maps;
# enospc3: the full disk mounted as ext3); loop truncates the files whose
# block maps loop.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mode=$1
case $mode in
ordered|writeback|journal) mount -t ext4 -o data=$mode /dev/sda /mnt ;;
ext3|ext2) mount -t $mode /dev/sda /mnt ;;
loop) mount -t ext3 /dev/sda /mnt ;;
bigalloc|enospc|noextent) mount -t ext4 /dev/sda /mnt ;;
enospc3) mount -t ext3 /dev/sda /mnt ;;
esac
echo "mount=$? $(grep ' /mnt ' /proc/mounts | cut -d' ' -f3,4)"
if [ "$mode" = loop ]; then
  for f in loop1 loop2 loop3; do
    truncate -s 0 /mnt/$f
    echo "truncate-$f=$?"
  done
  echo "circular=$(dmesg | grep -c 'circular indirect block detected')"
  sync
  echo "sync=$?"
  umount /mnt
  echo "umount=$?"
  echo "write-done"
  exit 0
fi
if [ "$mode" = enospc ] || [ "$mode" = enospc3 ]; then
  dd if=/bin/busybox of=/mnt/cp bs=4096 2>/dev/null
  i=0
  while [ $i -lt 40 ]; do cat /bin/busybox >> /mnt/cp 2>/dev/null || break; i=$((i + 1)); done
  echo "fill=$i"
  sync
  echo "sync=$?"
  umount /mnt
  echo "umount=$?"
  echo "write-done"
  exit 0
fi
cp /bin/busybox /mnt/cp
echo "cp=$?"
dd if=/bin/busybox of=/mnt/dd bs=4096 seek=3 count=50 conv=notrunc 2>/dev/null
echo "dd=$?"
truncate -s 5000 /mnt/trunc
echo "truncate=$?"
# A file whose only data lies past 80 KiB, cut to 80 KiB: nothing, not even
# an emptied indirect block, is left to it.
dd if=/dev/zero of=/mnt/sparse bs=4096 seek=30 count=1 2>/dev/null && sync
truncate -s 81920 /mnt/sparse
echo "sparse-truncate=$? blocks=$(stat -c %b /mnt/sparse)"
if [ "$mode" != ext3 ] && [ "$mode" != ext2 ] && [ "$mode" != noextent ]; then
  fallocate -l 1048576 /mnt/falloc
  echo "fallocate=$? $(stat -c %s /mnt/falloc)"
  if [ "$mode" = bigalloc ]; then /t/ext4_write /mnt/ops 16384; else /t/ext4_write /mnt/ops; fi
elif [ "$mode" = noextent ]; then
  /t/ext4_write /mnt/ops indirect-huge
else
  /t/ext4_write /mnt/ops indirect
fi
echo "ops=$?"
cmp /bin/busybox /mnt/cp && echo "cmp-cp=ok"
sync
echo "sync=$?"
umount /mnt
echo "umount=$?"
echo "write-done"
