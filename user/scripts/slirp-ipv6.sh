#!/bin/sh
# eth0 on the RTL-8139C+ against QEMU's user network with IPv6: once the
# link is up, detection of the link-local address, a router solicitation
# and slirp's advertisement of fec0::/64 give eth0 an autoconfigured
# address (waited for, at most 20 s), a default route through the router
# and the router in the neighbour table.  The first argument names another
# prefix slirp was given (its first group, e.g. fd00).
B=/bin/busybox
P=${1:-fec0}
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
/sbin/ip link set lo up
/sbin/ip link set eth0 up
echo "link-up $?"
i=0
while [ $i -lt 40 ]; do
  /sbin/ip -6 addr show dev eth0 | $B grep "inet6 $P::" | $B grep -q -v tentative && break
  $B sleep 0.5
  i=$((i + 1))
done
/sbin/ip -6 addr show dev eth0
/sbin/ip -6 route
/sbin/ip -6 neigh
$B cat /proc/net/if_inet6
echo "slirp-ipv6-done"
