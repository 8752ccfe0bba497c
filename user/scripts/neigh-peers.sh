#!/bin/sh
# Neighbour entries and tables through Debian's iproute2 on eth0 (the
# RTL-8139C+ on QEMU's user network): a permanent entry added, shown with
# its statistics, replaced and deleted; the gateway's entry learned by a
# ping; the ARP table's sets and a set's queue limit changed through table
# messages; the settings files of eth0's set and the default one; and the
# tables' statistics files.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
# Before eth0 has an address (which makes every value its own): a value
# written for eth0 stays its own, the others follow the default set.
$B sysctl -w net.ipv4.neigh.eth0.mcast_solicit=5 >/dev/null
$B sysctl -w net.ipv4.neigh.default.mcast_solicit=7 >/dev/null
$B sysctl -w net.ipv4.neigh.default.proxy_qlen=32 >/dev/null
echo "defaults $($B cat /proc/sys/net/ipv4/neigh/eth0/mcast_solicit) $($B cat /proc/sys/net/ipv4/neigh/eth0/proxy_qlen)"
$IP link set lo up
$IP link set eth0 up
$IP addr add 10.0.2.15/24 dev eth0
$IP neigh add 10.0.2.50 lladdr 52:54:00:aa:bb:cc dev eth0 nud permanent
echo "neigh-add $?"
$IP neigh add 10.0.2.50 lladdr 52:54:00:aa:bb:cc dev eth0 nud permanent 2>&1 | $B sed 's/^/again: /'
$IP neigh show dev eth0 | $B sed 's/^/show: /'
$IP -s neigh show 10.0.2.50 dev eth0 | $B sed 's/^/stats: /'
$IP neigh replace 10.0.2.50 lladdr 52:54:00:aa:bb:dd dev eth0 nud permanent
echo "neigh-replace $?"
$IP neigh get 10.0.2.50 dev eth0 | $B sed 's/^/get: /'
$IP neigh del 10.0.2.50 dev eth0
echo "neigh-del $?"
echo "after-del $($IP neigh show 10.0.2.50 dev eth0 | $B wc -l)"
$B ping -c 1 -W 2 10.0.2.2 >/dev/null
echo "ping $?"
$IP neigh show 10.0.2.2 | $B sed 's/^/learned: /'
$IP neigh add proxy 10.0.2.60 dev eth0
$IP neigh show proxy | $B sed 's/^/proxy: /'
$IP ntable show name arp_cache | $B grep -E '^(inet )?arp_cache|dev eth0' | $B sed 's/^/ntable: /'
$IP ntable change name arp_cache dev eth0 queue 5
echo "ntable-change $?"
echo "unres_qlen $($B cat /proc/sys/net/ipv4/neigh/eth0/unres_qlen) $($B cat /proc/sys/net/ipv4/neigh/eth0/unres_qlen_bytes)"
$B sysctl net.ipv4.neigh.eth0.base_reachable_time_ms
# The tables' statistics files: the header, then one line of counters.
for t in arp_cache ndisc_cache; do
  echo "stat $t $($B head -1 /proc/net/stat/$t | $B cut -c1-30) $($B sed -n 2p /proc/net/stat/$t | $B wc -w)"
done
echo "neigh-peers-done"
