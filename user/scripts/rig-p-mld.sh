#!/bin/sh
# The guest of the MLD rig: eth0 comes up (its link-local address joins its
# solicited-node group), fd09::1/64 joins another; once both addresses are
# out of detection (at most 30 s), the groups file is shown; then eth0
# forwards and the anycast file shows its subnet-router anycast addresses;
# then a version 1 querier on the wire (the peer) switches eth0 to version 1.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
/sbin/ip link set lo up
/sbin/ip link set eth0 up
/sbin/ip -6 addr add fd09::1/64 dev eth0
i=0
while [ $i -lt 60 ]; do
  /sbin/ip -6 addr show dev eth0 | $B grep -q tentative || break
  $B sleep 0.5
  i=$((i + 1))
done
$B sleep 2
$B cat /proc/net/igmp6
# Forwarding on eth0 joins the subnet-router anycast address of each prefix.
echo 1 > /proc/sys/net/ipv6/conf/eth0/forwarding
$B cat /proc/net/anycast6
# The joins of forwarding (ff02::2, ff05::2, the anycast's solicited-node
# group) are sent twice within the 1 s report interval; the querier starts
# only once they are out, so that none crosses its version 1 query on the wire.
$B sleep 3
# A version 1 querier: a ping to ff02::1 asks the peer for a version 2
# general query (query interval 10 s, robustness 2) and then a version 1 one;
# eth0 answers in version 1 and stays there for 2 x 10 s + 1 s.
snmp() { $B awk -v k="$1" '$1 == k { print $2 }' /proc/net/snmp6; }
i=0
while [ "$(snmp Icmp6InGroupMembQueries)" -lt 2 ] && [ $i -lt 240 ]; do
  [ $((i % 20)) -eq 0 ] && $B ping6 -c 1 -W 1 -I eth0 ff02::1 >/dev/null 2>&1
  $B sleep 0.5
  i=$((i + 1))
done
echo "queries $(snmp Icmp6InGroupMembQueries)"
# The reports are due within the query's 1 s delay (guest time).
$B sleep 3
echo "v1-reports $(snmp Icmp6OutGroupMembResponses)"
# Leaving ff02::1:ff00:1 in version 1 mode sends a done message.
/sbin/ip -6 addr del fd09::1/64 dev eth0
$B sleep 25
# The version 1 time is over: the next join is a version 2 report.
/sbin/ip -6 addr add fd09::77/64 dev eth0 nodad
$B sleep 3
echo "done-messages $(snmp Icmp6OutGroupMembReductions)"
echo rig-p-mld-done
