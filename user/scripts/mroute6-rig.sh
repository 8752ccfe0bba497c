#!/bin/sh
# An IPv6 multicast router between two network namespaces of one guest (the
# wiring of forward6-rig.sh): the initial namespace routes multicast between
# eth0 (fd01::1, toward A) and eth2 (fd02::1, toward B) with Debian's
# smcrouted, and smcroutectl installs the (fd01::2, ff05::1:3) route from
# eth0 to eth2.  Before it, a daemon that never answers (mcast6_udp hold)
# leaves A's first datagrams in the unresolved queue; then A sends datagrams
# with hop limit 2, which smcrouted's route forwards toward B.  Every wait is
# for a sign of the step before (a line of output, a counter), never a fixed
# time.
B=/bin/busybox
IP=/sbin/ip
. /t/ns-rig.sh
rig_mount /tmp /etc /run /var/run
rig_holders
# Each helper owns its namespace once its link differs from ours.
for pid in $A_PID $B_PID; do
  tries=0
  while [ "$($B readlink /proc/$pid/ns/net)" = "$($B readlink /proc/self/ns/net)" ]; do
    tries=$((tries + 1))
    [ $tries -gt 600 ] && break
    $B sleep 0.1
  done
done
$IP link set eth1 netns $A_PID
echo "move-a $?"
$IP link set eth3 netns $B_PID
echo "move-b $?"
rig_addr6
# /sys shows the initial namespace's devices: the peers' indices come from ip.
A_IF=$(inside $A_PID $IP -o link show eth1 | $B cut -d: -f1)
B_IF=$(inside $B_PID $IP -o link show eth3 | $B cut -d: -f1)
echo "peers $A_IF $B_IF" 
IN=$($B cat /sys/class/net/eth0/ifindex)
OUT=$($B cat /sys/class/net/eth2/ifindex)
# A daemon that never answers: the first datagram of the flow makes one
# report, the flow waits in the unresolved queue and nothing reaches B.  A
# datagram to another group (the mark) ends the daemon, which removes its
# mifs and what waits.
/bin/mcast6_udp hold $IN $OUT 120 >/tmp/hold.log &
HOLD=$!
wait_for() {
  tries=0
  until $B grep -q "$1" "$2" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -gt 600 ] && break
    $B sleep 0.1
  done
}
wait_for daemon-ready /tmp/hold.log
$B cat /proc/sys/net/ipv6/conf/all/mc_forwarding | $B sed 's/^/mc-forwarding: /'
inside $A_PID /bin/mcast6_udp send $A_IF 6 2 | $B sed 's/^/unrouted: /'
wait_for report-type /tmp/hold.log
$B cat /proc/net/ip6_mr_cache | $B sed 's/^/unresolved: /'
inside $A_PID /bin/mcast6_udp mark $A_IF >/dev/null
wait $HOLD
$B sed 's/^/hold: /' /tmp/hold.log
$B cat /proc/net/ip6_mr_vif | $B sed 's/^/vif-gone: /'
# The daemon: one mif per multicast interface.
echo "" >/etc/smcroute.conf
/usr/sbin/smcrouted -n -l info -f /etc/smcroute.conf -u /run/smcroute.sock >/tmp/smcrouted.log 2>&1 &
tries=0
until /usr/sbin/smcroutectl -u /run/smcroute.sock show >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ $tries -gt 300 ] && break
  $B sleep 0.2
done
echo "daemon-up $tries"
$B cat /proc/net/ip6_mr_vif | $B sed 's/^/vif: /'
/usr/sbin/smcroutectl -u /run/smcroute.sock add eth0 fd01::2 ff05::1:3 eth2
echo "route-add $?"
$B cat /proc/net/ip6_mr_cache | $B sed 's/^/cache: /'
# A member of ff05::1:3 in B.
inside $B_PID /bin/mcast6_udp recv $B_IF 4 >/tmp/member.log &
MEMBER=$!
wait_for member-ready /tmp/member.log
inside $A_PID /bin/mcast6_udp send $A_IF 3 2 | $B sed 's/^/routed: /'
# The datagrams cross QEMU's links on their own time: wait until the router counted all three.
tries=0
until $B grep -q " 3 *240 " /proc/net/ip6_mr_cache; do
  tries=$((tries + 1))
  [ $tries -gt 600 ] && break
  $B sleep 0.1
done
$B cat /proc/net/ip6_mr_cache | $B sed 's/^/after: /'
$B cat /proc/net/ip6_mr_vif | $B sed 's/^/vif-after: /'
# The same entry as a route message of family 129 (iproute2's mroute dump).
$IP -6 mroute show | $B sed 's/^/mroute: /'
wait $MEMBER
$B sed 's/^/member: /' /tmp/member.log
$B grep -i -E 'error|fail' /tmp/smcrouted.log | $B sed 's/^/smcrouted: /'
echo "mroute6-rig-done"
