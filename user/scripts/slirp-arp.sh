#!/bin/sh
# eth0 on the RTL-8139C+ against QEMU's user network: the address and the
# default route go in, ping of the gateway (slirp answers it itself) is
# answered after ARP resolved it, /proc/net/arp shows slirp's address, and
# a UDP datagram to 10.0.2.2 reaches the host's loopback (the runner listens
# on 127.0.0.1:5002 in QEMU's namespace).
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B ip link set lo up
$B ip link set eth0 up
echo "link-up $?"
$B ip addr add 10.0.2.15/24 dev eth0
echo "addr-add $?"
$B ip route add default via 10.0.2.2
echo "route-add $?"
$B grep -c 'eth0:' /proc/net/dev | $B sed 's/^/proc-net-dev-eth0 /'
$B ping -c 3 10.0.2.2
echo "ping $?"
$B cat /proc/net/arp
echo hello-over-slirp | /bin/nc -u -q 1 10.0.2.2 5002
echo "nc-slirp $?"
echo "slirp-arp-done"
