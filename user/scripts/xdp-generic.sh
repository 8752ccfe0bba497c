#!/bin/sh
# Generic XDP on eth0 (RTL-8139C+) against QEMU's user network through
# Debian's iproute2: native mode is refused by the driver, a generic-mode
# program that drops ICMP shows in "ip link show", the ping of the gateway
# fails while TCP to 10.0.2.2 (the host's loopback) still works, and after
# "xdpgeneric off" ping works again.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t bpf bpf /sys/fs/bpf
echo "bpffs $?"
$B ip link set lo up
$B ip link set eth0 up
$B ip addr add 10.0.2.15/24 dev eth0
$B ping -c 2 10.0.2.2 >/dev/null
echo "ping-before $?"
/sbin/ip link set dev eth0 xdpdrv obj /t/drop_icmp.o sec xdp
echo "xdpdrv $?"
/sbin/ip link set dev eth0 xdpgeneric obj /t/drop_icmp.o sec xdp
echo "xdpgeneric $?"
/sbin/ip link show dev eth0
$B ping -c 2 -W 2 10.0.2.2
echo "ping-dropped $?"
echo tcp-through-xdp | $B nc 10.0.2.2 5003
echo "tcp $?"
/sbin/ip link set dev eth0 xdpgeneric off
echo "xdp-off $?"
/sbin/ip link show dev eth0 | $B grep -c prog/xdp | $B sed 's/^/prog-lines /'
$B ping -c 2 10.0.2.2 >/dev/null
echo "ping-after $?"
echo "xdp-generic-done"
