#!/bin/sh
# The guest of the two-link rig: eth0 10.9.1.1/24 on the near side, eth1
# 10.9.2.1/24 with MTU 1400 on the far side, forwarding on, a route back
# out of eth0 through 10.9.1.4, short reassembly and redirect times. The
# peer on the host answers the handshake echo when it is done; then the
# counters and the reassembly reports go to the log, with eth0's IPv6
# settings and groups, eth1's addresses and the IPv6 reports.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
/sbin/ip link set lo up
/sbin/ip addr add 10.9.1.1/24 dev eth0
/sbin/ip addr add 10.9.2.1/24 dev eth1
/sbin/ip link set eth0 up
/sbin/ip link set eth1 mtu 1400
/sbin/ip link set eth1 up
/sbin/ip route add 10.9.7.0/24 via 10.9.1.4
$B sysctl -w net.ipv4.ip_forward=1
$B sysctl -w net.ipv4.ipfrag_time=2
$B sysctl -w net.ipv4.route.redirect_load=1
$B sysctl -w net.ipv4.route.redirect_number=2
$B sysctl -w net.ipv4.route.redirect_silence=200
$B sysctl -w net.ipv6.ip6frag_time=2
$B sysctl -w net.ipv6.icmp.ratelimit=0
/sbin/ip -6 route add fd09::/64 via fe80::5054:ff:fe99:1 dev eth0
echo rig-p-ready
$B ping -c 1 -W 140 10.9.1.3
echo "handshake $?"
$B grep '^Ip' /proc/net/snmp
$B grep '^IpExt' /proc/net/netstat
$B dmesg | $B grep 'IPv4: '
echo "v6-conf eth0 $($B cat /proc/sys/net/ipv6/conf/eth0/mtu) $($B cat /proc/sys/net/ipv6/conf/eth0/hop_limit)"
$B cat /proc/net/igmp6
/sbin/ip -6 addr show dev eth1
/sbin/ip -6 route get fd09::7 | $B sed 's/^/route6-get: /'
/sbin/ip -6 route get fd09::8 | $B sed 's/^/route6-get: /'
/sbin/ip -6 route get fd09::9 | $B sed 's/^/route6-get: /'
/sbin/ip -6 route get fd09::a | $B sed 's/^/route6-get: /'
$B dmesg | $B grep 'IPv6: '
echo rig-p-done
