#!/bin/sh
# The BPF filesystem and control-group programs through busybox and
# Debian's bpftool: the mount's magic, mode and options, pins of programs
# and maps, hard and symbolic links, removal, the dotted-name rule, a pin a
# user who does not own it cannot remove, the text view of a map with a
# type description, then a device program that refuses /dev/zero and a
# sysctl program that refuses writes and a socket-creation program that
# refuses sockets inside one group, and the group tree.
B=/bin/busybox
T=/sbin/bpftool
F=/sys/fs/bpf
$B mkdir -p /proc /sys /etc /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
echo 'root:x:0:0:root:/:/bin/sh' >/etc/passwd
echo 'user:x:1000:1000:user:/:/bin/sh' >>/etc/passwd
echo 'root:x:0:' >/etc/group
echo 'user:x:1000:' >>/etc/group
$B mount -t bpf bpf $F; echo "mount $?"
echo "magic $($B stat -f -c %t $F) mode $($B stat -c %a $F)"
$B grep " $F " /proc/mounts
$B mkdir -p /tmp/b2
$B mount -t bpf -o mode=700 bpf /tmp/b2; echo "mount-700 $?"
echo "mode-700 $($B stat -c %a /tmp/b2)"
$B grep " /tmp/b2 " /proc/mounts
$B umount /tmp/b2

$T prog load /t/dev.o $F/dev; echo "load-dev $?"
$T prog load /t/sysctl.o $F/sysctl; echo "load-sysctl $?"
echo "pin-mode $($B stat -c %a $F/dev)"
$B cat $F/dev; echo "cat-prog $?"
$T map create $F/m type array key 4 value 4 entries 2 name m; echo "map-create $?"
$T map pin pinned $F/m $F/m2; echo "map-pin $?"
$T map show pinned $F/m2 | $B head -1
$T map pin pinned $F/m $F/m2; echo "map-pin-again $?"
$B ln $F/m2 $F/m3; echo "ln $?"
$B ln -s m3 $F/msym; echo "ln-s $?"
echo "link-target $($B readlink $F/msym)"
$T map show pinned $F/msym | $B head -1
$B rm $F/m2 $F/m3; echo "rm $?"
$B mkdir $F/dir; echo "mkdir $?"
$B mkdir $F/dir/a.b; echo "mkdir-dot $?"
$B mkdir $F/dir/a_b; echo "mkdir-underscore $?"
$B rmdir $F/dir/a_b $F/dir; echo "rmdir $?"
$B su -s /bin/sh user -c "$B rm -f $F/m"; echo "rm-not-owner $?"
$B ls $F/m
$T prog load /t/maps.o $F/mprog pinmaps $F/maps; echo "load-maps $?"
$T map update pinned $F/maps/counts key 7 0 0 0 value 3 0 0 0; echo "map-update $?"
$B cat $F/maps/counts; echo "cat-map $?"

$B mkdir -p /sys/fs/cgroup
$B mount -t cgroup2 none /sys/fs/cgroup; echo "cgroup2 $?"
$B mkdir /sys/fs/cgroup/g
$T cgroup attach /sys/fs/cgroup/g device pinned $F/dev; echo "attach-dev $?"
$T cgroup attach /sys/fs/cgroup/g sysctl pinned $F/sysctl; echo "attach-sysctl $?"
$B head -c 4 /dev/zero | $B wc -c
$B sh -c "echo \$\$ > /sys/fs/cgroup/g/cgroup.procs; $B head -c 4 /dev/zero"; echo "zero-in-g $?"
$B sh -c "echo \$\$ > /sys/fs/cgroup/g/cgroup.procs; $B head -c 4 /dev/null"; echo "null-in-g $?"
$B sh -c "echo \$\$ > /sys/fs/cgroup/g/cgroup.procs; $B cat /proc/sys/net/ipv4/ip_forward"; echo "sysctl-read-in-g $?"
$B sh -c "echo \$\$ > /sys/fs/cgroup/g/cgroup.procs; echo 1 > /proc/sys/net/ipv4/ip_forward"; echo "sysctl-write-in-g $?"
echo 0 > /proc/sys/net/ipv4/ip_forward; echo "sysctl-write-outside $?"
$B ip link set lo up
$T prog load /t/deny.o $F/deny; echo "load-deny $?"
$T cgroup attach /sys/fs/cgroup/g sock_create pinned $F/deny; echo "attach-sock $?"
$B sh -c "echo \$\$ > /sys/fs/cgroup/g/cgroup.procs; $B nc 127.0.0.1 9 </dev/null"; echo "socket-in-g $?"
$B nc 127.0.0.1 9 </dev/null; echo "socket-outside $?"
$T cgroup tree /sys/fs/cgroup
$T cgroup detach /sys/fs/cgroup/g device pinned $F/dev; echo "detach-dev $?"
$B sh -c "echo \$\$ > /sys/fs/cgroup/g/cgroup.procs; $B head -c 4 /dev/zero | $B wc -c"; echo "zero-after-detach $?"
$B umount $F; echo "umount $?"
echo bpf-cgroup-done
