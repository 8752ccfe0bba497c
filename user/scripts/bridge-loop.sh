#!/bin/sh
# Two ports of br0 on one QEMU hub with the spanning tree on (forward delay
# 2 s): the loop is found and one port ends blocking. The last state each
# port entered is printed, and what "/sbin/bridge-stp" was called with.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
f=0
mk() { "$@" || f=$((f + 1)); }
mk /sbin/ip link add br0 type bridge
mk /sbin/ip link set eth0 master br0
mk /sbin/ip link set eth1 master br0
mk /sbin/ip link set br0 type bridge stp_state 1
mk /sbin/ip link set br0 type bridge forward_delay 200
echo "bridge-made $f"
/sbin/ip link set eth0 up
/sbin/ip link set eth1 up
/sbin/ip link set br0 up
$B sleep 10
$B dmesg | $B grep -o 'br0: port [0-9]*([a-z0-9]*) entered [a-z]* state' |
  $B awk '{ last[$3] = $5 } END { for (p in last) print "final port " p " " last[p] }' | $B sort
$B dmesg | $B grep -o 'bridge-stp .*'
$B dmesg | $B grep -o 'br0: failed to start userspace STP .*'
echo bridge-loop-done
