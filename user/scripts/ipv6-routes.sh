#!/bin/sh
# Debian's iproute2 and IPv6 routes: lo's ::1 and eth0's link-local address
# bring their local and prefix routes; routes are added (metric 0 shown as
# 1024), through a gateway and with two next hops, looked up, listed in
# /proc/net/ipv6_route and deleted (a second delete fails).
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc
$B mount -t proc proc /proc
$IP link set lo up
$IP link set eth0 up
$IP -6 route show table all
$IP -6 route add 2001:db8:5::/64 dev eth0 metric 0
echo "add $?"
$IP -6 route add 2001:db8:6::/64 via fe80::1 dev eth0
echo "add-via $?"
$IP -6 route add 2001:db8:7::/64 nexthop via fe80::1 dev eth0 nexthop via fe80::2 dev eth0 weight 3
echo "add-multipath $?"
$IP -6 route add 2001:db8:8::/64 via 2001:db8:99::1 2>&1
echo "add-unreachable-gateway $?"
$IP -6 route add 2001:db8:9::/129 dev eth0 2>&1
echo "add-bad-prefix $?"
$IP -6 route show
$IP -6 route get 2001:db8:5::1
$IP -6 route get fibmatch 2001:db8:5::1
$B grep -E '^20010db8000500000000000000000000 40 ' /proc/net/ipv6_route
$B cat /proc/net/rt6_stats | $B wc -w
$IP -6 route del 2001:db8:5::/64
echo "del $?"
$IP -6 route del 2001:db8:5::/64 2>/dev/null
echo "del-again $?"
$IP -6 route del 2001:db8:7::/64
echo "del-multipath $?"
$IP -6 route show 2001:db8:7::/64 | $B wc -l
echo ipv6-routes-done
