#!/bin/sh
# Receive-coalescing benchmark on the RTL-8139C+: the host sends 64 MiB
# over QEMU's user network to our port 80 three times (tools/bench-tcp-gro.py
# times each transfer): a first, untimed run warms the path up, the
# second runs with receive coalescing on, the third with it switched off
# by Debian's ethtool as the baseline.
B=/bin/busybox
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B ip link set lo up
$B ip link set eth0 up
$B ip addr add 10.0.2.15/24 dev eth0
$B ip route add default via 10.0.2.2
echo "eth0-up $?"
/sbin/ethtool -k eth0 | $B grep '^generic-receive-offload:'
echo "listening-warm-up"
$B nc -l -p 80 >/dev/null
echo "nc-warm-up $?"
echo "listening-gro"
$B nc -l -p 80 >/dev/null
echo "nc-gro $?"
/sbin/ethtool -K eth0 gro off
echo "gro-off $?"
/sbin/ethtool -k eth0 | $B grep '^generic-receive-offload:'
$B awk '/^Tcp: [0-9]/ { print "insegs-before " $11 }' /proc/net/snmp
echo "listening-plain"
$B nc -l -p 80 >/dev/null
echo "nc-plain $?"
$B awk '/^Tcp: [0-9]/ { print "insegs-after " $11 }' /proc/net/snmp
echo "bench-tcp-gro-done"
