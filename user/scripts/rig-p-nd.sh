#!/bin/sh
# The guest of the neighbour-discovery rig: an IPv6 host with eth0
# fd0b::1/64 toward its routers and eth1 fd0c::1/64 on another link, where
# fd0a::/64 lies behind the peer's fe80::5054:ff:fe99:2, and a TCP listener
# on port 7000. The neighbour table is kept small (at most 64 entries) so
# that the peer can fill it. Once the peer answers the handshake echo, the
# guest pings fd0b::98 (a neighbour that misses the first solicitation) and
# turns SYN cookies on for every SYN; once the peer answers the second
# echo, the settings and default routes the advertisements left go to the
# log.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
/sbin/ip link set lo up
/sbin/ip link set eth0 up
/sbin/ip link set eth1 up
/sbin/ip -6 addr add fd0b::1/64 dev eth0
/sbin/ip -6 addr add fd0c::1/64 dev eth1
$B sysctl -w net.ipv6.icmp.ratelimit=0 >/dev/null
for n in 1 2 3; do echo 64 > /proc/sys/net/ipv6/neigh/default/gc_thresh$n; done
i=0
while [ $i -lt 60 ]; do
  /sbin/ip -6 addr show | $B grep -q tentative || break
  $B sleep 0.5
  i=$((i + 1))
done
/sbin/ip -6 route add fd0a::/64 via fe80::5054:ff:fe99:2 dev eth1
# The listener takes one connection at a time, again and again.
while :; do $B nc -l -p 7000 </dev/null >/dev/null 2>&1; done &
$B ping6 -c 1 -W 200 fd0b::99 >/dev/null
echo "handshake $?"
$B ping6 -c 1 -W 30 fd0b::98 >/dev/null
echo "late-neighbour $?"
echo 2 > /proc/sys/net/ipv4/tcp_syncookies
$B ping6 -c 1 -W 200 fd0b::99 >/dev/null
echo "handshake $?"
/sbin/ip -6 ntable show dev eth0 | $B sed -n 's/^ *refcnt [0-9]* /eth0-ntable: /p'
/sbin/ip -6 route show default | $B sed 's/^/default-route: /'
/sbin/ip -6 neigh show dev eth0 | $B awk '{ n[$NF]++ } END { for (s in n) print "eth0-neigh:", s, n[s] }'
echo rig-p-nd-done
