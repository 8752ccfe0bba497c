#!/bin/sh
# Route encapsulations through Debian's iproute2: "ip" tunnel metadata on a
# single path and on one path of a multipath route, shown back as given, a
# kind nobody provides refused, and deletes that must name the same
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
$IP route add 192.0.2.128/25 encap mpls 100 dev lo 2>&1 | $B sed 's/^/mpls: /'
$IP route del 198.51.100.0/24 encap ip id 6 dst 192.0.2.9 dev lo 2>&1 | $B sed 's/^/other-del: /'
$IP route del 198.51.100.0/24 encap ip id 5 dst 192.0.2.9 dev lo 2>&1
echo "encap-del $?"
$IP route show 198.51.100.0/24 | $B sed 's/^/gone: /'
echo "encap-done"
