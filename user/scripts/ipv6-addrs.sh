#!/bin/sh
# Debian's iproute2 and busybox with IPv6 addresses: ::1 on lo and the
# EUI-64 link-local address of eth0, adding an address with its prefix
# route (a second add fails), a deprecated address with lifetimes, source
# selection passing over it, deleting (a second delete fails), and an
# address removed when its valid lifetime ends.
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
$IP -6 addr show dev lo
$IP -6 addr show dev eth0
$IP -6 addr add 2001:db8::1/64 dev lo
echo "add $?"
$IP -6 addr add 2001:db8::1/64 dev lo 2>&1
echo "add-again $?"
$IP -6 addr add 2001:db8:1::5/64 dev eth0 preferred_lft 0 valid_lft 100
echo "add-lifetimes $?"
$IP -6 addr show dev eth0
$IP -6 route show table main
$IP -6 route get 2001:db8:1::9
$B ip -6 addr show dev lo
$IP -6 addr del 2001:db8::1/64 dev lo
echo "del $?"
$IP -6 addr del 2001:db8::1/64 dev lo 2>&1
echo "del-again $?"
echo "lo-routes $($IP -6 route show dev lo | $B grep -c 2001:db8)"
echo "local-routes $($IP -6 route show table local | $B grep -c 2001:db8::1)"
$IP link set dev eth0 addrgenmode none
echo "addrgenmode-none $? $($B cat /proc/sys/net/ipv6/conf/eth0/addr_gen_mode)"
$IP token set ::1:2:3:4/64 dev lo 2>&1
echo "token-lo $?"
$IP token set ::1:2:3:4/64 dev eth0
echo "token-eth0 $?"
$IP token get dev eth0
# A forwarding device with accept_ra 1 takes no advertisements, so no token either.
echo 1 > /proc/sys/net/ipv6/conf/eth0/forwarding
$IP token set ::5:6:7:8/64 dev eth0 2>&1 | $B sed 's/^/token-forwarding /'
echo 0 > /proc/sys/net/ipv6/conf/eth0/forwarding
# Turning no-prefix-route on for the one permanent address of a prefix hands
# its route to the prefix's other address: the route now expires with it.
$IP -6 addr add 2001:db8:3::1/64 dev lo
$IP -6 addr add 2001:db8:3::2/64 dev lo preferred_lft 300 valid_lft 300
$IP -6 addr replace 2001:db8:3::1/64 dev lo noprefixroute
$IP -6 route show 2001:db8:3::/64 | $B sed 's/^/noprefixroute-kept /'
# With no other address of the prefix the route goes.
$IP -6 addr add 2001:db8:4::1/64 dev lo
$IP -6 addr replace 2001:db8:4::1/64 dev lo noprefixroute
echo "noprefixroute-alone $($IP -6 route show 2001:db8:4::/64 | $B grep -c 2001)"
# An address whose lifetimes run out goes when they do, not at a later periodic check.
$IP -6 addr add 2001:db8:2::7/64 dev eth0 preferred_lft 1 valid_lft 2
$B sleep 6
echo "expired $($IP -6 addr show dev eth0 | $B grep -c 2001:db8:2::7)"
# A device too small for IPv6 has no record to take an address: its making's error is the answer.
$IP link set eth0 mtu 1279
$IP -6 addr add 2001:db8:5::1/64 dev eth0 2>&1 | $B sed 's/^/small-mtu-add /'
$IP link set eth0 mtu 1500
echo ipv6-addrs-done
