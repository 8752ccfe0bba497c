#!/bin/sh
# Route encapsulations through Debian's iproute2: "ip" tunnel metadata on a
# single path (once with two GENEVE options) and on one path of a multipath
# route, "ip6" metadata on an IPv6 route through eth0, shown back as given,
# a kind nobody provides refused, and deletes that must name the same
# encapsulation.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$IP link set lo up
$IP addr add 192.0.2.2/24 dev lo
$IP route add 198.51.100.0/24 encap ip id 5 dst 192.0.2.9 dev lo 2>&1
echo "encap-add $?"
$IP route add 203.0.113.0/24 encap ip id 7 dst 192.0.2.10 ttl 9 tos 0x10 key dev lo 2>&1
echo "encap-add2 $?"
$IP route add 192.0.2.64/26 nexthop encap ip id 8 dst 192.0.2.11 dev lo nexthop dev lo 2>&1
echo "encap-mp $?"
$IP route show | $B sed 's/^/show: /'
$IP route add 198.18.0.0/24 encap ip id 11 dst 192.0.2.12 geneve_opts 1:1:0a0b0c0d,2:2:01020304 dev lo 2>&1
echo "encap-geneve $?"
$IP route show 198.18.0.0/24 | $B tr '\n' ' ' | $B sed 's/^/geneve: /'
echo
$IP route add 192.0.2.128/25 encap mpls 100 dev lo 2>&1 | $B sed 's/^/mpls: /'
$IP route del 198.51.100.0/24 encap ip id 6 dst 192.0.2.9 dev lo 2>&1 | $B sed 's/^/other-del: /'
$IP route del 198.51.100.0/24 encap ip id 5 dst 192.0.2.9 dev lo 2>&1
echo "encap-del $?"
$IP route show 198.51.100.0/24 | $B sed 's/^/gone: /'
$IP link set eth0 up
$IP -6 route add 2001:db8:5::/64 encap ip6 id 9 dst 2001:db8::9 hoplimit 7 dev eth0 2>&1
echo "encap6-add $?"
$IP -6 route show 2001:db8:5::/64 | $B sed 's/^/show6: /'
echo "encap-done"
