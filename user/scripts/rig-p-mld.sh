#!/bin/sh
# The guest of the MLD rig: eth0 comes up (its link-local address joins its
# solicited-node group), fd09::1/64 joins another; once both addresses are
# out of detection (at most 30 s), the groups file is shown; then eth0
# forwards and the anycast file shows its subnet-router anycast addresses.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
/sbin/ip link set lo up
/sbin/ip link set eth0 up
/sbin/ip -6 addr add fd09::1/64 dev eth0
i=0
while [ $i -lt 60 ]; do
  /sbin/ip -6 addr show dev eth0 | $B grep -q tentative || break
  $B sleep 0.5
  i=$((i + 1))
done
$B sleep 2
$B cat /proc/net/igmp6
# Forwarding on eth0 joins the subnet-router anycast address of each prefix.
echo 1 > /proc/sys/net/ipv6/conf/eth0/forwarding
$B cat /proc/net/anycast6
echo rig-p-mld-done
