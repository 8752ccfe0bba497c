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
# The cases are about addresses made here, not duplicate detection (the
# user network sends no router advertisements to this run): eth0's
# addresses are usable at once.
echo 0 > /proc/sys/net/ipv6/conf/eth0/accept_dad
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
$B grep -E '^20010db800(05|06)00000000000000000000 40 ' /proc/net/ipv6_route
$B cat /proc/net/rt6_stats | $B wc -w
# A multipath route of 33 next hops is installed whole, and deleted whole.
nh=""
for i in $($B seq 1 33); do nh="$nh nexthop via fe80::$i dev eth0"; done
$IP -6 route add 2001:db8:a::/64 $nh 2>&1
echo "add-multipath-33 $?"
echo "multipath-33 $($IP -6 route show 2001:db8:a::/64 | $B grep -c 'nexthop via')"
$IP -6 route del 2001:db8:a::/64
echo "del-multipath-33 $?"
# Next hops through one gateway are duplicates only with the same encapsulation.
sr="nexthop via fe80::1 dev eth0 encap seg6 mode encap segs"
$IP -6 route add 2001:db8:b::/64 $sr 2001:db8:f::1 $sr 2001:db8:f::2 2>&1
echo "add-multipath-encaps $? $($IP -6 route show 2001:db8:b::/64 | $B grep -c 'nexthop.* encap seg6 .* via fe80::1 dev eth0')"
$IP -6 route show 2001:db8:b::/64
$IP -6 route del 2001:db8:b::/64
$IP -6 route add 2001:db8:c::/64 $sr 2001:db8:f::1 $sr 2001:db8:f::1 2>&1 | $B sed 's/^/multipath-same-encap /'
# A route of a multipath route's metric without a gateway, appended between
# its members, is listed on its own beside the multipath route.
$IP -6 route append 2001:db8:d::/64 via fe80::1 dev eth0
$IP -6 route append 2001:db8:d::/64 dev eth0
$IP -6 route append 2001:db8:d::/64 via fe80::2 dev eth0
$IP -6 route show 2001:db8:d::/64 | $B sed 's/^/interleaved /'
for i in 1 2 3; do $IP -6 route del 2001:db8:d::/64 2>/dev/null; done
echo "interleaved-left $($IP -6 route show 2001:db8:d::/64 | $B wc -l)"
# Many routes and addresses (40 addresses, 80 routes), read through small buffers: the same text as a
# whole read, no line twice.
$B mkdir -p /tmp
for i in $($B seq 1 40); do $IP -6 addr add 2001:db8:1:$i::1/64 dev eth0 nodad; done
for f in ipv6_route if_inet6; do
  $B cat /proc/net/$f > /tmp/whole
  $B dd if=/proc/net/$f of=/tmp/small bs=37 2>/dev/null
  $B cmp /tmp/whole /tmp/small && echo "$f small-reads-same"
  # (each table's empty-root route reads the same; they are left out of the repeats)
  echo "$f lines $($B wc -l < /tmp/small) repeated $($B grep -v ' 00 0\{32\} ffffffff ' /tmp/small | $B sort | $B uniq -d | $B wc -l)"
done
$B grep -c '^20010db80001' /tmp/whole
# A get-route request's uid is the one its uid rule matches; an IP protocol no route can be asked by is refused.
$IP -6 rule add uidrange 4000-4000 table 44
$IP -6 route add 2001:db8:44::/64 dev eth0 table 44
$IP -6 route get 2001:db8:44::1 uid 4000 2>&1 | $B sed -e 's/ src [0-9a-f:]*//' -e 's/^/uid-get /'
$IP -6 rule del uidrange 4000-4000 table 44
$IP -6 route get 2001:db8:5::1 ipproto 47 2>&1 | $B sed 's/^/ipproto-get /'
# A get-route request's ports are the ones a port rule matches: destination 80, source 5000.
$IP -6 rule add ipproto 6 dport 80 table 45
$IP -6 route add 2001:db8:45::/64 dev eth0 table 45
$IP -6 route get 2001:db8:45::1 ipproto 6 sport 5000 dport 80 2>&1 | $B sed -e 's/ src [0-9a-f:]*//' -e 's/^/dport-get /'
$IP -6 rule del ipproto 6 dport 80 table 45
# A group arriving on an interface is multicast routing's to answer: eth0 is none of its interfaces.
$IP -6 route get ff05::1 iif eth0 2>&1 | $B sed 's/^/mc-get-iif /'
$IP -6 route del 2001:db8:5::/64
echo "del $?"
$IP -6 route del 2001:db8:5::/64 2>/dev/null
echo "del-again $?"
$IP -6 route del 2001:db8:7::/64
echo "del-multipath $?"
$IP -6 route show 2001:db8:7::/64 | $B wc -l
echo ipv6-routes-done
