#!/bin/sh
# ICMP and raw sockets on lo through busybox: lo comes up with its
# address, ping is answered, the raw socket table lists ping's socket.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
/sbin/ip link set lo up
echo "lo-up $?"
/sbin/ip addr show dev lo
$B ping -c 3 127.0.0.1
echo "ping $?"
$B ping -c 1 -W 1 127.0.0.2 >/dev/null
echo "ping-other $?"
echo "settings $($B cat /proc/sys/net/ipv4/icmp_ratemask /proc/sys/net/ipv4/icmp_ratelimit /proc/sys/net/ipv4/icmp_msgs_per_sec /proc/sys/net/ipv4/icmp_msgs_burst /proc/sys/net/ipv4/icmp_echo_ignore_broadcasts | $B tr '\n' ' ')"
echo 1 >/proc/sys/net/ipv4/icmp_echo_ignore_all
$B ping -c 1 -W 1 127.0.0.1 >/dev/null
echo "ping-ignored $?"
echo 0 >/proc/sys/net/ipv4/icmp_echo_ignore_all
$B cat /proc/net/raw | $B head -1
# Datagram sockets: busybox reaches the interface requests through one,
# traceroute's UDP probe is answered by lo's port unreachable, and
# nslookup's query to a port nobody listens on is refused.
$B ip link set lo up
echo "busybox-link-up $?"
$B ifconfig lo
$B traceroute -n -m 1 -q 1 127.0.0.1
echo "traceroute $?"
$B nslookup -timeout=1 example.org 127.0.0.1
echo "icmp-loopback-done"
