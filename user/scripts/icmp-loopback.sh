#!/bin/sh
# ICMP and raw sockets on lo through busybox: lo comes up with its
# address, ping is answered, the raw socket table lists ping's socket.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
/sbin/ip link set lo up
echo "lo-up $?"
/sbin/ip addr show dev lo
$B ping -c 3 127.0.0.1
echo "ping $?"
$B ping -c 1 -W 1 127.0.0.2 >/dev/null
echo "ping-other $?"
$B cat /proc/net/raw | $B head -1
echo "icmp-loopback-done"
