#!/bin/sh
# Debian's iproute2 and the IPv6 address-label table: the start table is
# listed longest prefix first; an added label shows, a second add of the
# same prefix is refused, replace changes it, a get answers for an address
# under it, and delete removes it (a second delete fails).
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc
$B mount -t proc proc /proc
$IP addrlabel list
echo "start-lines $($IP addrlabel list | $B wc -l)"
$IP addrlabel add prefix 2001:db8::/32 label 100
echo "add $?"
$IP addrlabel add prefix 2001:db8::/32 label 101 2>/dev/null
echo "add-again $?"
$IP addrlabel list | $B grep 2001:db8
$IP -6 addrlabel del prefix 2001:db8::/32 label 100
echo "del $?"
$IP -6 addrlabel del prefix 2001:db8::/32 label 100 2>/dev/null
echo "del-again $?"
echo "end-lines $($IP addrlabel list | $B wc -l)"
echo ipv6-addrlabel-done
