#!/bin/sh
# Debian's iproute2 detaching XDP programs from lo in each mode over routing
# netlink (nothing is attached, so each detach succeeds without asking a
# driver), and the link listing that shows no XDP program afterwards.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$IP link set dev lo xdpgeneric off
echo "generic-off $?"
$IP link set dev lo xdpdrv off
echo "drv-off $?"
$IP link set dev lo xdpoffload off
echo "offload-off $?"
$IP link set dev lo xdp off
echo "any-off $?"
$IP -d link show lo | $B grep -c xdp
echo "iproute2-xdp-done"
