#!/bin/sh
# Debian's ethtool on eth0 (RTL-8139C+) for the ring, timestamping, pause,
# cable-test and tunnel messages of the "ethtool" generic-netlink family:
# the rings are read over netlink (no ethtool ioctl), changes the driver
# cannot make are refused, and so are tests on a device without a PHY.
B=/bin/busybox
E=/sbin/ethtool
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B ip link set eth0 up
$E -g eth0
echo "rings $?"
echo "rings-ioctls $(/usr/bin/strace -f -e trace=ioctl -e signal=none $E -g eth0 2>&1 >/dev/null | $B grep -c SIOCETHTOOL)"
$E -G eth0 rx 32 2>&1
echo "rings-set $?"
$E -T eth0
echo "tsinfo $?"
$E -a eth0 2>&1
echo "pause $?"
$E --cable-test eth0 2>&1
echo "cable-test $?"
$E --show-tunnels eth0 2>&1
echo "tunnels $?"
echo ethtool-netlink-rings-done
