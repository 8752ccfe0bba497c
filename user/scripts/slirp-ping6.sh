#!/bin/sh
# busybox ping over IPv6 against QEMU's user network: once eth0 has its
# autoconfigured fec0::/64 address (waited for, at most 20 s), a raw
# ICMPv6 echo request to slirp's fec0::2 gets its reply, and ::1 answers
# over lo.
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
$B ping -6 -c 1 -W 5 fec0::2
echo "ping-slirp $?"
$B ping -6 -c 3 ::1
echo "ping-lo $?"
echo "slirp-ping6-done"
