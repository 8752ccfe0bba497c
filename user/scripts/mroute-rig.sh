#!/bin/sh
# A multicast router between two network namespaces of one guest (the
# wiring of forward-rig.sh): the initial namespace routes multicast between
# eth0 (10.1.0.1, toward A) and eth2 (10.2.0.1, toward B) with Debian's
# smcrouted, and smcroutectl installs the (10.1.0.2, 239.1.1.1) route from
# eth0 to eth2.  Before it, a daemon that never answers (mcast_udp hold)
# leaves A's datagrams to 239.2.2.2 in the unresolved queue; then A sends
# datagrams with TTL 2 to 239.1.1.1, which smcrouted's route forwards.
B=/bin/busybox
IP=/sbin/ip
. /t/ns-rig.sh
rig_mount /tmp /etc /run /var/run
rig_holders
rig_move
rig_wire4
# A daemon that never answers: the first datagram of a flow makes one
# upcall, the flow waits in the unresolved queue (four datagrams, the rest
# dropped) and nothing reaches B.
IN=$($B cat /sys/class/net/eth0/ifindex)
OUT=$($B cat /sys/class/net/eth2/ifindex)
/bin/mcast_udp hold $IN $OUT 3 >/tmp/hold.log &
HOLD=$!
tries=0
until $B grep -q daemon-ready /tmp/hold.log 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -gt 100 ] && break
  $B sleep 0.1
done
inside $A_PID /bin/mcast_udp send 239.2.2.2 10.1.0.2 6 2
echo "send-unrouted $?"
$B cat /proc/net/ip_mr_cache | $B sed 's/^/unresolved: /'
wait $HOLD
$B sed 's/^/hold: /' /tmp/hold.log
$B cat /proc/net/ip_mr_vif | $B sed 's/^/vif-gone: /'
# The daemon: one vif per multicast interface.
echo "" >/etc/smcroute.conf
/usr/sbin/smcrouted -n -l info -f /etc/smcroute.conf -u /run/smcroute.sock >/tmp/smcrouted.log 2>&1 &
tries=0
until /usr/sbin/smcroutectl -u /run/smcroute.sock show >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ $tries -gt 100 ] && break
  $B sleep 0.2
done
echo "daemon-up $tries"
$B cat /proc/net/ip_mr_vif | $B sed 's/^/vif: /'
/usr/sbin/smcroutectl -u /run/smcroute.sock add eth0 10.1.0.2 239.1.1.1 eth2
echo "route-add $?"
$B cat /proc/net/ip_mr_cache | $B sed 's/^/cache: /'
# A member of 239.1.1.1 in B.
inside $B_PID /bin/mcast_udp recv 239.1.1.1 10.2.0.2 4 >/tmp/member.log &
MEMBER=$!
tries=0
until $B grep -q member-ready /tmp/member.log 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -gt 100 ] && break
  $B sleep 0.1
done
inside $A_PID /bin/mcast_udp send 239.1.1.1 10.1.0.2 3 2
echo "send-routed $?"
# The datagrams cross A's link before the router counts them: wait for all three.
tries=0
until $B grep -q -E '^010101EF 0200010A [0-9] +3 ' /proc/net/ip_mr_cache; do
  tries=$((tries + 1))
  [ $tries -gt 50 ] && break
  $B sleep 0.1
done
$B cat /proc/net/ip_mr_cache | $B sed 's/^/after: /'
$B cat /proc/net/ip_mr_vif | $B sed 's/^/vif-after: /'
# The same entry as a route message of family 128 (iproute2's mroute dump).
$IP mroute show | $B sed 's/^/mroute: /'
$IP -s mroute show 2>&1 | $B sed 's/^/mroute-s: /'
# A route get for the group answers with the multicast entry's interfaces.
$IP route get 239.1.1.1 from 10.1.0.2 iif eth0 2>&1 | $B sed 's/^/route-get: /'
wait $MEMBER
$B sed 's/^/member: /' /tmp/member.log
$B grep -i -E 'error|fail' /tmp/smcrouted.log | $B sed 's/^/smcrouted: /'
echo "mroute-rig-done"
