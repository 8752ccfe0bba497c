#!/bin/sh
# Nexthop objects through Debian's iproute2 with eth0 on the RTL-8139C+:
# single, blackhole and group objects, routes pointing at them by id, route
# get through them, a replaced definition, refusals with their texts,
# deletion taking the routes along, a gateway on lo, an object with an
# encapsulation, a device going down taking its objects with it, a dump
# that ends after the largest id, and blackholes bound to lo.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$IP link set lo up
$IP link set eth0 up
$IP addr add 10.0.2.15/24 dev eth0
$IP nexthop add id 1 via 10.0.2.2 dev eth0
echo "nh-add $?"
$IP nexthop add id 2 blackhole
echo "nh-blackhole $?"
$IP nexthop add id 3 via 10.0.2.3 dev eth0
$IP nexthop add id 10 group 1,2/3
echo "nh-group $?"
$IP nexthop show | $B sed 's/^/nh: /'
$IP nexthop add id 1 via 10.0.2.4 dev eth0 2>&1 | $B sed 's/^/again: /'
$IP nexthop add id 4 group 2/1 2>&1 | $B sed 's/^/refused: /'
$IP nexthop add id 5 via 10.0.2.9 2>&1 | $B sed 's/^/no-dev: /'
$IP route add 198.51.100.0/24 nhid 1
echo "route-add $?"
$IP route add 203.0.113.0/24 nhid 10
echo "route-add-group $?"
$IP route add 192.0.2.128/25 nhid 77 2>&1 | $B sed 's/^/route-unknown: /'
$IP route show | $B sed 's/^/main: /'
$IP route get 198.51.100.7 | $B sed 's/^/get: /'
# A route through the blackhole shows the loopback device it is bound to.
$IP route add 192.54.0.0/16 nhid 2
$IP route show 192.54.0.0/16 | $B sed 's/^/bh-route: /'
# A gateway of 0.0.0.0 is no gateway: a device nexthop.
$IP nexthop add id 8 via 0.0.0.0 dev eth0 2>&1 | $B sed 's/^/zero-gw-add: /'
$IP nexthop show id 8 | $B sed 's/^/zero-gw: /'
$IP nexthop replace id 1 via 10.0.2.5 dev eth0
echo "nh-replace $?"
$IP route get 198.51.100.7 | $B sed 's/^/get-replaced: /'
$IP nexthop show id 10 | $B sed 's/^/one: /'
$IP nexthop show groups | $B sed 's/^/groups: /'
$IP nexthop del id 1
echo "nh-del $?"
$IP route show | $B sed 's/^/after: /'
$IP nexthop show | $B sed 's/^/nh-after: /'
# A gateway on lo: the gateway resolves through the local prefix of lo.
$IP addr add 192.0.2.2/24 dev lo
$IP nexthop add id 20 via 192.0.2.1 dev lo
echo "lo-nh $?"
$IP route add 192.51.0.0/16 nhid 20
$IP route add 192.52.0.0/16 via 192.0.2.1 dev lo
$IP nexthop show id 20 | $B sed 's/^/lo-show: /'
$IP route get 192.51.0.1 | $B sed 's/^/lo-get-nhid: /'
$IP route get 192.52.0.1 | $B sed 's/^/lo-get-via: /'
# An object with an "ip" encapsulation, and a route through it carrying it.
$IP nexthop add id 7 encap ip id 5 dst 10.9.9.9 dev eth0 2>&1
echo "nh-encap $?"
$IP nexthop show id 7 | $B sed 's/^/encap: /'
$IP route add 192.53.0.0/16 nhid 7
$IP route show 192.53.0.0/16 | $B sed 's/^/encap-route: /'
$IP link set eth0 down
$IP nexthop show | $B sed 's/^/down: /'
# The largest id ends a dump (ids are 32-bit): 2, 20 and it, once each.
$IP nexthop add id 4294967295 blackhole
$B timeout 10 $IP nexthop | $B wc -l | $B sed 's/^ */largest-id: /'
# lo down: blackholes stay, and a new one (bound to lo) is refused.
$IP link set lo down
$IP nexthop show id 2 | $B sed 's/^/lo-down: /'
$IP nexthop add id 31 blackhole 2>&1 | $B sed 's/^/lo-down-add: /'
$IP link set lo up
echo nexthop-objects-done
