#!/bin/sh
# bpf_fib_lookup from an XDP test run on eth0 (RTL-8139C+, QEMU's user
# network): forwarding off gives 5; with forwarding on and the gateway in
# the ARP table, 0 with eth0 and the gateway's MAC; after the neighbours
# are flushed, 7; under an unreachable route, 2; without a default route,
# 4; through an IPv6 gateway, 0 with eth0 and the MAC of the gateway's
# neighbour-discovery entry; the IPv6 lookup with IPv6 forwarding off, 5;
# another family, -97.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$IP link set lo up
$IP link set eth0 up
$IP addr add 10.0.2.15/24 dev eth0
$IP route add default via 10.0.2.2
echo 0 > /proc/sys/net/ipv4/conf/eth0/forwarding
/t/fib_lookup 2 10.0.2.2 | $B sed 's/^/forwarding-off /'
echo 1 > /proc/sys/net/ipv4/conf/eth0/forwarding
$B ping -c 1 -W 5 10.0.2.2 >/dev/null
echo "ping $?"
/t/fib_lookup 2 192.0.2.1 | $B sed 's/^/neighbour /'
$IP neigh flush dev eth0
/t/fib_lookup 2 192.0.2.1 | $B sed 's/^/flushed /'
$IP route add unreachable 198.51.100.0/24
/t/fib_lookup 2 198.51.100.1 | $B sed 's/^/unreachable /'
$IP route del default
/t/fib_lookup 2 192.0.2.1 | $B sed 's/^/no-default /'
# An IPv4 route through an IPv6 gateway: its neighbour comes from the neighbour-discovery table.
$IP -6 neigh add fe80::9 lladdr 52:54:00:aa:bb:cc dev eth0 nud permanent
$IP route add 203.0.113.0/24 via inet6 fe80::9 dev eth0
/t/fib_lookup 2 203.0.113.1 | $B sed 's/^/via6 /'
echo 0 > /proc/sys/net/ipv6/conf/eth0/forwarding
/t/fib_lookup 10 v6 | $B sed 's/^/ipv6 /'
/t/fib_lookup 3 0.0.0.0 | $B sed 's/^/family /'
echo "fib-lookup-done"
