#!/bin/sh
# Debian's tcpdump (libpcap's memory-mapped packet ring) captures live
# frames on eth0 (RTL-8139C+) through the filter "arp or icmp" while busybox
# pings QEMU's gateway: the ARP exchange and the echo requests and replies;
# then /proc/net/packet shows the packet socket of a running capture.
B=/bin/busybox
T=/usr/bin/tcpdump
$B mkdir -p /proc /sys /etc /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
echo 'root:x:0:0:root:/:/bin/sh' >/etc/passwd
echo 'root:x:0:' >/etc/group
$B ip link set eth0 up
$B ip addr add 10.0.2.15/24 dev eth0
$B sleep 1
$T -i eth0 -n -l -c 6 -Z root 'arp or icmp' >/tmp/out 2>/tmp/err &
pid=$!
$B sleep 2
$B ping -c 4 10.0.2.2 >/dev/null
wait $pid
echo "tcpdump-exit $?"
$B cat /tmp/out
$B cat /tmp/err
# A capture in the background while /proc/net/packet is read.
$T -i eth0 -n -c 1 -Z root icmp >/dev/null 2>&1 &
pid=$!
$B sleep 3
$B cat /proc/net/packet
$B ping -c 1 10.0.2.2 >/dev/null
wait $pid
echo "tcpdump-capture-done"
