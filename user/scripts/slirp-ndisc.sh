#!/bin/sh
# eth0 on the RTL-8139C+ against QEMU's user network with IPv6: fec0::15/64
# goes in by hand, then a neighbour entry for slirp's fec0::2 is put to use,
# which resolves it by a solicitation to its solicited-node group; slirp's
# advertisement makes the entry reachable with slirp's link-layer address
# and router flag.  Then the ND time settings: the old units still work
# with one warning for the program, and the "_ms" forms show the result.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
/sbin/ip link set lo up
/sbin/ip link set eth0 up
echo "link-up $?"
/sbin/ip -6 addr add fec0::15/64 dev eth0
echo "addr-add $?"
/sbin/ip -6 neigh replace fec0::2 dev eth0 nud incomplete use
echo "neigh-use $?"
i=0
while [ $i -lt 20 ]; do
  /sbin/ip -6 neigh show dev eth0 | $B grep -q 'fec0::2 .*REACHABLE' && break
  $B sleep 0.2
  i=$((i + 1))
done
/sbin/ip -6 neigh show dev eth0
N=/proc/sys/net/ipv6/neigh/eth0
echo 250 > $N/retrans_time
echo 300 > $N/retrans_time
echo 20000 > $N/base_reachable_time_ms
echo "nd-times $($B cat $N/retrans_time_ms) $($B cat $N/base_reachable_time)"
$B dmesg | $B grep -c 'deprecated sysctl' | $B sed 's/^/deprecated-warnings /'
$B dmesg | $B grep 'deprecated sysctl'
echo "slirp-ndisc-done"
