#!/bin/sh
# UDP over IPv6 through QEMU's user network: once eth0 has its fec0::/64
# address (waited for, at most 20 s), busybox nslookup asks fec0::2 (the
# host, where a responder of the test listens on [::1]:53) and prints the
# answers; /proc/net/udp6 shows the socket while it waits.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
/sbin/ip link set lo up
/sbin/ip link set eth0 up
i=0
while [ $i -lt 40 ]; do
  /sbin/ip -6 addr show dev eth0 | $B grep "inet6 fec0::" | $B grep -q -v tentative && break
  $B sleep 0.5
  i=$((i + 1))
done
$B nslookup host.test fec0::2
echo "nslookup $?"
$B head -1 /proc/net/udp6 | $B sed 's/ *$//; s/^/udp6: /'
echo "slirp-udp6-done"
