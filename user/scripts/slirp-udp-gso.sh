#!/bin/sh
# eth0 on the RTL-8139C+ against QEMU's user network sends one 4000-byte
# UDP write with a segment size of 1000 to 10.0.2.2:PORT; the host side
# (listening on 127.0.0.1:PORT in QEMU's namespace) must get four
# datagrams of 1000 bytes.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B ip link set lo up
$B ip link set eth0 up
echo "link-up $?"
$B ip addr add 10.0.2.15/24 dev eth0
echo "addr-add $?"
# slirp answers ARP for its address; one ping settles the neighbour first.
$B ping -c 1 10.0.2.2 >/dev/null
echo "ping $?"
/t/udp_segment send 10.0.2.2 "$1"
$B sleep 1
echo "slirp-udp-gso-done"
