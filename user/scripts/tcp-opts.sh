#!/bin/sh
# TCP as Debian's tools see it: busybox netstat -tan lists a dual-stack
# listener and an established connection (the IPv4 client's end, and the
# accepted end in its IPv4-mapped form), sysctl names the default congestion
# control, and iproute2's "ip tcp_metrics" shows the peer of a finished 1 MiB
# transfer (between two addresses of lo) and deletes it again.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys /tmp /dev
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
$IP link set lo up
$IP addr add 10.2.0.1/32 dev lo
$IP addr add 10.2.0.2/32 dev lo
$B sysctl net.ipv4.tcp_congestion_control

# A connection held open while netstat looks.
# Both ends read a pipe that stays open, so neither closes on an empty stdin.
$B sleep 3 | $B nc -l -p 5100 >/dev/null &
L1=$!
# nc stops listening once it accepted: another one waits on 5101.
$B sleep 3 | $B nc -l -p 5101 >/dev/null &
$B sleep 0.3
$B sleep 3 | $B nc 10.2.0.2 5100 &
C1=$!
$B sleep 0.5
$B netstat -tan 2>/dev/null | $B sed 's/  */ /g'

$B dd if=/dev/urandom of=/tmp/src bs=1024 count=1024 2>/dev/null
$B sleep 8 | $B nc -l -p 5200 >/tmp/dst &
L2=$!
$B sleep 0.3
$B nc -w 2 10.2.0.2 5200 </tmp/src
$B sleep 0.5
# Every connection is closed before the metrics are read: a close stores
# its peer's metrics, and one landing after the delete would bring it back.
wait $L1 $C1 $L2
$B sleep 0.3
$B cmp /tmp/src /tmp/dst
echo "cmp $?"
$IP tcp_metrics show | $B grep -c '^10\.2\.0\.2 '
$IP tcp_metrics show 10.2.0.2 | $B sed 's/ age [0-9.]*sec//' | $B cut -d' ' -f1
$IP tcp_metrics delete 10.2.0.2
echo "delete $?"
echo "after-delete $($IP tcp_metrics show | $B grep -c '^10\.2\.0\.2 ')"
$IP tcp_metrics delete 10.2.0.2 2>/dev/null
echo "delete-again $?"
echo tcp-opts-done
