#!/bin/sh
# The guest of the IGMP rig: eth0 10.9.1.1/24 facing the peer, then the
# member program, which talks to the peer step by step and prints the
# groups files at the end.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
/sbin/ip link set lo up
/sbin/ip addr add 10.9.1.1/24 dev eth0
/sbin/ip link set eth0 up
echo rig-p-igmp-ready
/t/igmp_member
echo "member $?"
echo rig-p-igmp-done
