#!/bin/sh
# Debian's iproute2 and IPv6 routes: lo's ::1 and eth0's link-local address
# bring their local and prefix routes; routes are added (metric 0 shown as
# 1024), through a gateway and with two next hops, looked up, listed in
# /proc/net/ipv6_route and deleted (a second delete fails).
B=/bin/busybox
IP=/sbin/ip
# Duplicate address detection takes a second or two: wait until eth0 has no tentative address.
settle() { i=0; while [ $i -lt 50 ] && $IP -6 addr show dev eth0 | $B grep -q tentative; do $B sleep 0.1; i=$((i + 1)); done; }
$B mkdir -p /proc
$B mount -t proc proc /proc
$IP link set lo up
# No router advertisement adds routes or addresses while these are listed.
echo 0 > /proc/sys/net/ipv6/conf/eth0/accept_ra
$IP link set eth0 up
settle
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
$IP -6 route del 2001:db8:5::/64
echo "del $?"
$IP -6 route del 2001:db8:5::/64 2>/dev/null
echo "del-again $?"
$IP -6 route del 2001:db8:7::/64
echo "del-multipath $?"
$IP -6 route show 2001:db8:7::/64 | $B wc -l
echo ipv6-routes-done
