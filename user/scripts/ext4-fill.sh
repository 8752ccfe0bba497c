#!/bin/sh
# Two volumes filled to their end (tools/ext4-fill-test.sh), mounted as TYPE:
# on sda root writes one file until write() fails; on sdb user 1000 writes
# one until write() fails, files of direct blocks then leave room for
# exactly 15 blocks besides the reserved pool, and root writes 15,000 bytes
# (15 blocks of 1 KiB under their indirect block).  After sync, unmount and
# mount every file holds what write() took, and no delayed block failed its
# allocation.
mkdir -p /proc /sys /dev /a /b
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
type=$1
mount -t "$type" /dev/sda /a
echo "mount-a=$?"
mount -t "$type" /dev/sdb /b
echo "mount-b=$?"
root=$(/t/ext4_fill fill /a/root 0)
echo "root-$root"
user=$(/t/ext4_fill fill /b/user 1000)
echo "user-$user"
want=$(($(cat /sys/fs/ext4/sdb/reserved_clusters) + 15))
left=$(/t/ext4_fill leave /b $want)
[ "$left" = "free=$want" ] && echo "leave=ok" || echo "leave=FAIL $left want $want"
small=$(/t/ext4_fill write /b/small 15000)
echo "small-$small"
sync
echo "sync=$?"
umount /a && umount /b
echo "umount=$?"
mount -t "$type" /dev/sda /a && mount -t "$type" /dev/sdb /b
echo "remount=$?"
bytes() { echo "$1" | sed -n 's/^bytes=\([0-9]*\) .*/\1/p'; }
echo "check-root-$(/t/ext4_fill check /a/root "$(bytes "$root")")"
echo "check-user-$(/t/ext4_fill check /b/user "$(bytes "$user")")"
echo "check-small-$(/t/ext4_fill check /b/small "$(bytes "$small")")"
echo "lost=$(dmesg | grep -c -e 'Delayed block allocation failed' -e 'Data will be lost')"
umount /a && umount /b
echo "umount=$?"
echo "fill-done"
