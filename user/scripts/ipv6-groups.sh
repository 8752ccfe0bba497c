#!/bin/sh
# IPv6 device groups and neighbour entries on eth0: /proc/net/igmp6 with
# the all-nodes and solicited-node groups (and all-routers once forwarding),
# /proc/net/mcfilter6 without sources, the neighbour-discovery settings, a
# static router entry through `ip -6 neigh`, and the refusal on a device
# with IPv6 disabled.
B=/bin/busybox
IP=/sbin/ip
N=/proc/sys/net/ipv6/neigh
$B mkdir -p /proc
$B mount -t proc proc /proc
$IP link set lo up
$IP link set eth0 up
$B grep eth0 /proc/net/igmp6
$B cat /proc/net/mcfilter6
echo "mcfilter6-lines $($B wc -l < /proc/net/mcfilter6)"
echo "nd-default $($B cat $N/default/retrans_time_ms) $($B cat $N/default/base_reachable_time_ms) $($B cat $N/default/mcast_solicit)"
echo "nd-eth0 $($B cat $N/eth0/retrans_time_ms) $($B cat $N/eth0/ucast_solicit)"
echo 1 > /proc/sys/net/ipv6/conf/eth0/forwarding
$B grep -c 'eth0 .*ff020000000000000000000000000002' /proc/net/igmp6 | $B sed 's/^/all-routers /'
echo 0 > /proc/sys/net/ipv6/conf/eth0/forwarding
$B grep -c 'eth0 .*ff020000000000000000000000000002' /proc/net/igmp6 | $B sed 's/^/all-routers-after /'
# An address no one on the link uses: slirp's router, fe80::2, may already
# be known from its advertisement.
$IP -6 neigh add fe80::5 lladdr 52:56:00:00:00:05 dev eth0 router
echo "neigh-add $?"
$IP -6 neigh show dev eth0
echo 1 > /proc/sys/net/ipv6/conf/eth0/disable_ipv6
$IP -6 neigh add fe80::3 lladdr 52:56:00:00:00:03 dev eth0
echo "neigh-disabled $?"
echo ipv6-groups-done
