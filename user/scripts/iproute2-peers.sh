#!/bin/sh
# Debian's iproute2 and busybox over routing netlink and the "net" class:
# "ip monitor link" listens while iproute2 brings lo up; busybox's ip
# then shows it up with no queue of its own; iproute2's details show and
# change lo's IPv6 address-generation mode; the sysfs files of lo follow;
# a new network namespace has its own lo, down, in its own sysfs mount;
# the forwarding table files start with their headers, and an empty main
# table lists no routes, in this namespace and in a new one; a route added
# by busybox shows in this namespace's table only, and iproute2 removes it;
# a route of two weighted paths through lo goes when lo goes down.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys /tmp /mnt
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
echo "ifindex=$($B cat /sys/class/net/lo/ifindex) flags=$($B cat /sys/class/net/lo/flags)" \
  "operstate=$($B cat /sys/class/net/lo/operstate) type=$($B cat /sys/class/net/lo/type)"
$IP monitor link >/tmp/monitor 2>&1 &
M=$!
# The listener is there once a routing socket (protocol 0) has joined a group.
. /t/netlink-listener.sh
listener_joined 0
$IP link set lo up
echo "set-status $?"
$B ip link
$IP link show lo
# The details carry the IPv6 link data of the family nest, which a set changes.
G1=$($IP -d link show lo | $B grep -o 'addrgenmode [a-z_0-9]*')
$IP link set lo addrgenmode none
G2=$($IP -d link show lo | $B grep -o 'addrgenmode [a-z_0-9]*')
$IP link set lo addrgenmode eui64
echo "details: $G1, $G2"
echo "up-flags=$($B cat /sys/class/net/lo/flags) operstate=$($B cat /sys/class/net/lo/operstate)" \
  "carrier=$($B cat /sys/class/net/lo/carrier)"
$B ls /sys/class/net/lo/queues
$B unshare -n $B sh -c "$B ip link; $B mount -t sysfs sysfs /mnt;
  echo inner-class \$($B ls /mnt/class/net) \$($B cat /mnt/class/net/lo/flags)"
$B head -1 /proc/net/fib_triestat
$B head -1 /proc/net/route | $B sed 's/ *$/|/'
echo "route-lines $($B wc -l < /proc/net/route)"
$B unshare -n $B sh -c "echo inner-route-lines \$($B wc -l < /proc/net/route)"
$B ip route add 198.51.100.0/24 dev lo
echo "route-add $?"
$B grep 006433C6 /proc/net/route | $B sed 's/ *$/|/'
$B unshare -n $B sh -c "echo inner-route-lines-after \$($B wc -l < /proc/net/route)"
$IP route del 198.51.100.0/24 dev lo
echo "route-del $? lines $($B wc -l < /proc/net/route)"
$B sleep 1
$B kill $M
$B sed 's/^/monitor: /' /tmp/monitor
$IP route add 203.0.113.0/24 nexthop dev lo weight 1 nexthop dev lo weight 3
echo "multipath-add $? lines $($B grep -c 007100CB /proc/net/route)"
$IP link set lo down
echo "multipath-after-down lines $($B grep -c 007100CB /proc/net/route)"
echo iproute2-peers-done
