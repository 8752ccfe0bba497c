#!/bin/sh
# IPv6 nexthop objects through Debian's iproute2 with eth0 on the
# RTL-8139C+: single objects through link-local and global gateways, a
# blackhole and a group, IPv6 routes pointing at them by id, route get
# through them, refusals with their texts, a replaced definition, deletion
# taking the routes along, and a device going down taking its objects;
# IPv4 routes through IPv6 gateways, by nhid and by "via inet6".
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$IP link set lo up
# The cases are about objects and routes, not duplicate detection.
echo 0 > /proc/sys/net/ipv6/conf/eth0/accept_dad
$IP link set eth0 up
$IP -6 addr add 2001:db8:1::15/64 dev eth0 nodad
$IP addr add 10.0.2.15/24 dev eth0
$IP -6 nexthop add id 1 via fe80::1 dev eth0
echo "nh6-add $?"
$IP -6 nexthop add id 2 via 2001:db8:1::2 dev eth0
echo "nh6-add-global $?"
$IP -6 nexthop add id 3 blackhole
echo "nh6-blackhole $?"
$IP nexthop add id 10 group 1/2,2
echo "nh6-group $?"
$IP nexthop add id 7 via 10.0.2.2 dev eth0
echo "nh4-add $?"
$IP -6 nexthop show | $B sed 's/^/nh: /'
$IP -6 nexthop add id 4 via 2001:db8:99::1 dev eth0 2>&1 | $B sed 's/^/unreachable: /'
$IP -6 nexthop add id 5 via 2001:db8:1::15 dev eth0 2>&1 | $B sed 's/^/local-gw: /'
$IP -6 nexthop add id 6 via ff02::1 dev eth0 2>&1 | $B sed 's/^/mcast-gw: /'
$IP -6 route add 2001:db8:5::/64 nhid 1
echo "route-add $?"
$IP -6 route add 2001:db8:6::/64 nhid 10
echo "route-add-group $?"
$IP -6 route add 2001:db8:7::/64 nhid 3
echo "route-add-blackhole $?"
$IP -6 route add 2001:db8:8::/64 nhid 77 2>&1 | $B sed 's/^/route-unknown: /'
$IP -6 route add 2001:db8:9::/64 nhid 7 2>&1 | $B sed 's/^/route-v4: /'
$IP -6 route add 2001:db8:a::/64 from 2001:db8:b::/64 nhid 1 2>&1 | $B sed 's/^/route-src: /'
$IP -6 route add 2001:db8:c::/64 nhid 1 dev eth0 2>&1 | $B sed 's/^/route-both: /'
$IP -6 route show | $B sed 's/^/main: /'
$IP -6 route get 2001:db8:5::1 | $B sed 's/^/get: /'
$IP -6 route get 2001:db8:6::1 | $B sed 's/^/get-group: /'
$IP -6 route get 2001:db8:7::1 2>&1 | $B sed 's/^/get-blackhole: /'
# A packet through the object: neighbour discovery asks for its gateway.
/bin/ping -6 -c 1 -W 1 2001:db8:5::1 >/dev/null 2>&1
$IP -6 neigh show dev eth0 | $B sed 's/^/neigh: /'
$IP -6 nexthop replace id 1 via fe80::5 dev eth0
echo "nh6-replace $?"
$IP -6 route get 2001:db8:5::1 | $B sed 's/^/get-replaced: /'
$IP nexthop replace id 1 via 10.0.2.2 dev eth0 2>&1 | $B sed 's/^/replace-v4: /'
# IPv4 routes through an IPv6 gateway: by nhid and by "via inet6"; a
# packet asks neighbour discovery for the gateway.
$IP route add 198.51.100.0/24 nhid 1
echo "v4-route-nhid $?"
$IP route add 203.0.113.0/24 via inet6 fe80::7 dev eth0
echo "v4-route-via6 $?"
# /proc/net/route (busybox route) marks both as gateway routes.
$B route -n | $B grep -E '^(198\.51\.100|203\.0\.113)\.0 ' | $B sed 's/^/v4-proc-route: /'
$IP route add 192.0.2.0/24 via inet6 2001:db8:99::1 dev eth0 2>&1 | $B sed 's/^/v4-via6-unreachable: /'
$IP route show | $B sed 's/^/v4: /'
$IP route get 198.51.100.7 | $B sed 's/^/v4-get-nhid: /'
$IP route get 203.0.113.9 | $B sed 's/^/v4-get-via6: /'
/bin/ping -c 1 -W 1 203.0.113.9 >/dev/null 2>&1
$IP -6 neigh show dev eth0 | $B sed 's/^/v4-neigh: /'
$IP route del 203.0.113.0/24 via inet6 fe80::7 dev eth0
echo "v4-route-del $?"
$IP -6 nexthop del id 2
echo "nh6-del-member $?"
$IP nexthop show id 10 | $B sed 's/^/group-after: /'
$IP -6 route del 2001:db8:7::/64 nhid 3
echo "route-del $?"
$IP -6 nexthop del id 1
echo "nh6-del $?"
$IP -6 route show | $B sed 's/^/after: /'
$IP nexthop show | $B sed 's/^/nh-after: /'
$IP -6 nexthop add id 11 via fe80::1 dev eth0
$IP -6 route add 2001:db8:d::/64 nhid 11
$IP -6 route add 2001:db8:e::/64 nhid 3
$IP link set eth0 down
$IP nexthop show | $B sed 's/^/down: /'
$IP -6 route show | $B sed 's/^/down-route: /'
echo nexthop6-objects-done
