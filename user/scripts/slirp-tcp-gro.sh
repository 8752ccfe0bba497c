#!/bin/sh
# Receive coalescing on the RTL-8139C+: the host sends 1 MiB over QEMU's
# user network to our port 80 (its 127.0.0.1:8080 is forwarded here); we
# print what arrived and TCP's received-segment count, which the host
# compares with the frames the dump of eth0 holds.
B=/bin/busybox
$B mkdir -p /proc /tmp
$B mount -t proc proc /proc
$B mount -t tmpfs tmpfs /tmp
$B ip link set lo up
$B ip link set eth0 up
$B ip addr add 10.0.2.15/24 dev eth0
$B ip route add default via 10.0.2.2
echo "eth0-up $?"
$B awk '/^Tcp: [0-9]/ { print "insegs-before " $11 }' /proc/net/snmp
echo "listening"
$B nc -l -p 80 >/tmp/got
echo "nc-done $?"
$B awk '/^Tcp: [0-9]/ { print "insegs-after " $11 }' /proc/net/snmp
$B wc -c </tmp/got | $B sed 's/^ *//; s/^/got-bytes /'
$B md5sum </tmp/got | $B sed 's/ .*//; s/^/got-md5 /'
echo "slirp-tcp-gro-done"
