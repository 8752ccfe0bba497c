#!/bin/sh
# The "net_cls" controller on a version-1 hierarchy through busybox: the
# root's class id, a group's written one (truncated to 32 bits), a child
# starting with its parent's, and a task moved into a group.  The first
# class id written switches version-2 socket matching off, once.
B=/bin/busybox
$B mkdir -p /proc /sys /mnt/nc
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t cgroup -o net_cls none /mnt/nc
echo "mount $?"
echo "cgroups $($B grep '^net_cls' /proc/cgroups)"
echo "root $($B cat /mnt/nc/net_cls.classid)"
$B mkdir /mnt/nc/a
M='disabling cgroup2 socket matching due to net_prio or net_cls activation'
echo "matching-off-before $($B dmesg | $B grep -c "$M")"
echo 0x100001 >/mnt/nc/a/net_cls.classid
echo "matching-off $($B dmesg | $B grep -c "$M")"
echo "a $($B cat /mnt/nc/a/net_cls.classid)"
$B mkdir /mnt/nc/a/b
echo "b-inherits $($B cat /mnt/nc/a/b/net_cls.classid)"
echo 4294967298 >/mnt/nc/a/net_cls.classid
echo "a-truncated $($B cat /mnt/nc/a/net_cls.classid) b-keeps $($B cat /mnt/nc/a/b/net_cls.classid)"
echo $$ >/mnt/nc/a/b/tasks
echo "self $($B grep net_cls /proc/self/cgroup)"
# A socket of a task in the group is tagged when made and retagged on writes.
$B nc -l -p 5000 127.0.0.1 >/dev/null 2>&1 &
echo 7 >/mnt/nc/a/b/net_cls.classid
echo "b $($B cat /mnt/nc/a/b/net_cls.classid)"
echo "matching-off-once $($B dmesg | $B grep -c "$M")"
kill $! 2>/dev/null
echo "net-cls-done"
