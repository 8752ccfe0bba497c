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
# listening FILE: waits (30 s of the guest's time at the least) until
# tcpdump has written "listening on" to FILE, its standard error: its ring
# is bound and its filter attached from then on, so the frames sent next
# are captured however long a starved guest took to get there.
listening() {
  i=0
  while ! $B grep -q '^listening on ' "$1" && [ $i -lt 300 ]; do $B sleep 0.1; i=$((i+1)); done
}
$B ip link set eth0 up
$B ip addr add 10.0.2.15/24 dev eth0
$B sleep 1
$T -i eth0 -n -l -c 6 -Z root 'arp or icmp' >/tmp/out 2>/tmp/err &
pid=$!
listening /tmp/err
$B ping -c 4 10.0.2.2 >/dev/null
wait $pid
echo "tcpdump-exit $?"
$B cat /tmp/out
$B cat /tmp/err
# A capture in the background while /proc/net/packet is read.
$T -i eth0 -n -c 1 -Z root icmp >/dev/null 2>/tmp/err1 &
pid=$!
listening /tmp/err1
$B cat /proc/net/packet
$B ping -c 1 10.0.2.2 >/dev/null
wait $pid
echo "tcpdump-capture-done"
