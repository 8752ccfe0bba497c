#!/bin/sh
# A device-map redirect between two RTL-8139C+ NICs: eth0 on QEMU's user
# network, eth1 on a link the host dumps.  While /t/xdp_devmap holds its
# generic XDP program on eth0, the gateway's ICMP replies are sent out of
# eth1 (the ping fails); after it ends, ping works again.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B ip link set lo up
$B ip link set eth0 up
$B ip link set eth1 up
$B ip addr add 10.0.2.15/24 dev eth0
$B ping -c 2 10.0.2.2 >/dev/null
echo "ping-before $?"
/t/xdp_devmap
$B ping -c 2 10.0.2.2 >/dev/null
echo "ping-after $?"
echo "xdp-devmap-done"
