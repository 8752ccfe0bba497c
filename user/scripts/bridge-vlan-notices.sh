#!/bin/sh
# Debian's "bridge monitor vlan" over the bridge's VLAN notices: ports that
# join with the default PVID, VLANs added, and a port's VLANs going away
# in runs when it leaves.
B=/bin/busybox
IP=/sbin/ip
BR=/sbin/bridge
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
$IP link add br0 type bridge
# Straight to the console, where its lines are not held back in a buffer.
$BR monitor vlan &
M=$!
# Group 33 is past what /proc/net/netlink shows: the monitor is there once
# it sleeps in its receive.
. /t/netlink-listener.sh
listener_waiting $M
# The results are told at the end, after the monitor's lines.
$IP link set eth0 master br0
S="$?"
$IP link set eth1 master br0
S="$S $?"
$BR vlan add dev eth0 vid 10-12
S="$S $?"
$BR vlan add dev eth0 vid 20
S="$S $?"
$IP link set eth0 nomaster
S="$S $?"
# The notices were queued before the last command ended: back in its
# receive, the monitor has printed them all.
listener_waiting $M
$B kill $M
echo "results $S"
echo bridge-vlan-notices-done
