#!/bin/sh
# The guest of the IGMP rig: eth0 10.9.1.1/24 facing the peer, then the
# member program, which talks to the peer step by step and prints the
# groups files at the end; then an auto-joined group address comes and goes.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
/sbin/ip link set lo up
/sbin/ip addr add 10.9.1.1/24 dev eth0
/sbin/ip link set eth0 up
echo rig-p-igmp-ready
/t/igmp_member
echo "member $?"
/sbin/ip addr add 239.1.1.9/32 dev eth0 autojoin
$B grep -q 090101EF /proc/net/igmp && echo autojoin-listed
/sbin/ip addr del 239.1.1.9/32 dev eth0
$B grep -q 090101EF /proc/net/igmp || echo autojoin-left
echo rig-p-igmp-done
