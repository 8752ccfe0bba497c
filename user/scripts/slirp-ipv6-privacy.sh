#!/bin/sh
# Privacy addresses and the IPv6 rule list against QEMU's user network:
# with use_tempaddr=2 set before eth0 comes up, slirp's advertisement of
# fec0::/64 gives eth0 a public address and a temporary one (waited for
# until neither is tentative, at most 60 s); then the two rules every namespace starts with.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
/sbin/ip link set lo up
echo 2 > /proc/sys/net/ipv6/conf/eth0/use_tempaddr
echo "use_tempaddr $($B cat /proc/sys/net/ipv6/conf/eth0/use_tempaddr)"
/sbin/ip link set eth0 up
echo "link-up $?"
i=0
while [ $i -lt 120 ]; do
  A=$(/sbin/ip -6 addr show dev eth0)
  echo "$A" | $B grep -q temporary && ! echo "$A" | $B grep -q tentative && break
  $B sleep 0.5
  i=$((i + 1))
done
/sbin/ip -6 addr show dev eth0
echo "temporary $(/sbin/ip -6 addr show dev eth0 | $B grep -c 'inet6 fec0::.*/64 scope site temporary dynamic')"
/sbin/ip -6 rule
echo "slirp-ipv6-privacy-done"
