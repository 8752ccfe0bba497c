#!/bin/sh
# The IPv6 settings files and /proc/net/if_inet6: lo's ::1 line, a stable
# secret switching eth0 to stable-privacy link-local addresses, refused
# values, "all" propagation, the route and namespace tables, and netconf.
B=/bin/busybox
IP=/sbin/ip
C=/proc/sys/net/ipv6/conf
$B mkdir -p /proc
$B mount -t proc proc /proc
$IP link set lo up
$B cat /proc/net/if_inet6
echo 2 2>/dev/null > $C/eth0/addr_gen_mode
echo "mode2-without-secret $?"
echo 2001:db8::1:2:3:4 > $C/default/stable_secret
echo "secret $?"
echo "default-secret $($B cat $C/default/stable_secret)"
$B cat $C/all/stable_secret 2>/dev/null
echo "all-secret $?"
echo "eth0-mode $($B cat $C/eth0/addr_gen_mode)"
# The cases are about addresses made here, not duplicate detection (the
# user network sends no router advertisements to this run): eth0's
# addresses are usable at once.
echo 0 > /proc/sys/net/ipv6/conf/eth0/accept_dad
$IP link set eth0 up
$IP -6 addr show dev eth0
$B grep eth0 /proc/net/if_inet6
echo 1279 2>/dev/null > $C/eth0/mtu
echo "mtu-1279 $?"
echo 1501 2>/dev/null > $C/eth0/mtu
echo "mtu-1501 $?"
echo 1400 > $C/eth0/mtu
echo "mtu-1400 $? $($B cat $C/eth0/mtu)"
echo 1 > $C/all/forwarding
echo "forwarding $? $($B cat $C/eth0/forwarding) $($B cat $C/default/forwarding)"
$IP -6 netconf show dev eth0
# Writes on one open file: each is read as a whole value from the start.
exec 3> $C/eth0/ignore_routes_with_linkdown
echo 1 >&3
echo 0 >&3
exec 3>&-
exec 3> $C/all/forwarding
echo 0 >&3
echo 1 >&3
echo "same-file-writes $? $($B cat $C/eth0/ignore_routes_with_linkdown) $($B cat $C/eth0/forwarding)"
exec 3>&-
echo "gc_min_interval $($B cat /proc/sys/net/ipv6/route/gc_min_interval) $($B cat /proc/sys/net/ipv6/route/gc_min_interval_ms)"
$B cat /proc/sys/net/ipv6/route/flush 2>/dev/null
echo "flush-read $?"
echo 0 > /proc/sys/net/ipv6/route/flush
echo "flush-write $?"
echo "dst-opts $($B cat /proc/sys/net/ipv6/max_dst_opts_number)"
echo 4 2>/dev/null > /proc/sys/net/ipv6/auto_flowlabels
echo "auto-flowlabels-4 $?"
echo "ratemask $($B cat /proc/sys/net/ipv6/icmp/ratemask)"
echo "mld-qrv $($B cat /proc/sys/net/ipv6/mld_qrv)"
# The start-up parameters: read-only files with their defaults.
$B mkdir -p /sys
$B mount -t sysfs sysfs /sys
P=/sys/module/ipv6/parameters
for f in disable disable_ipv6 autoconf; do echo "param $f $($B stat -c %a $P/$f) $($B cat $P/$f)"; done
echo ipv6-conf-done
