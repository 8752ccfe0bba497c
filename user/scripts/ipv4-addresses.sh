#!/bin/sh
# IPv4 addresses and routes on lo through busybox and Debian's iproute2:
# an address with its broadcast brings its kernel routes into the local
# table, a gateway route comes and goes, route get answers from the local
# prefix, a route keeps its congestion-control algorithm, and the settings
# of lo and of the core are readable through sysctl.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$IP link set lo up
$B ip addr add 192.0.2.2/24 broadcast 192.0.2.255 dev lo
echo "addr-add $?"
$B ip addr show dev lo
$IP route show table local | $B sed 's/^/local: /'
$B ip route add 198.51.100.0/24 via 192.0.2.1
echo "route-add $?"
$B ip route | $B sed 's/^/main: /'
$B ip route del 198.51.100.0/24 via 192.0.2.1
echo "route-del $?"
# A route naming a congestion-control algorithm keeps it; an unknown name is refused.
$IP route add 203.0.113.0/24 via 192.0.2.1 congctl reno
echo "congctl-add $?"
$IP route show 203.0.113.0/24 | $B sed 's/^/congctl: /'
$IP route add 203.0.113.128/25 via 192.0.2.1 congctl nosuch 2>&1 | $B sed 's/^/congctl-unknown: /'
$IP route del 203.0.113.0/24
$B ip route | $B sed 's/^/after: /'
$B ip route get 192.0.2.7 | $B sed 's/^/get: /'
$IP route get 192.0.2.7 | $B sed 's/^/iproute2-get: /'
$B sysctl net.ipv4.conf.lo.rp_filter net.ipv4.conf.lo.accept_source_route net.ipv4.conf.all.accept_redirects
$B sysctl -a 2>/dev/null | $B grep -c '^net.ipv4.conf.lo.' | $B sed 's/^/lo-settings /'
$B cat /proc/sys/net/ipv4/route/flush >/dev/null 2>&1
echo "flush-read $?"
echo 1 > /proc/sys/net/ipv4/route/flush
echo "flush-write $?"
$B sysctl net.ipv4.route.min_adv_mss net.ipv4.route.gc_timeout net.ipv4.route.min_pmtu net.ipv4.route.gc_thresh net.ipv4.ip_forward
$B sysctl net.core.somaxconn net.core.message_burst
$B sysctl -w net.core.somaxconn=1024
$B head -1 /proc/net/stat/rt_cache | $B cut -d' ' -f1-3
echo "rt_acct $($B wc -c < /proc/net/rt_acct) rt_cache $($B head -1 /proc/net/rt_cache | $B cut -f1-3)"
$B ip addr del 192.0.2.2/24 dev lo
echo "addr-del $?"
$IP route show table local | $B sed 's/^/local-after: /'
echo ipv4-addresses-done
