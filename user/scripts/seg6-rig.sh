#!/bin/sh
# IPv6 segment routing on the router rig: the initial namespace routes
# between eth0 (fd01::1, toward A) and eth2 (fd02::1, toward B); A owns eth1
# (fd01::2) and B owns eth3 (fd02::2).  The router adds segment-routing
# headers by route (to packets it forwards and to its own), with a
# configured tunnel source; B runs an End action for the segment
# fc02::100.  QEMU dumps the router's side of both wires, where the headers
# are read.
B=/bin/busybox
IP=/sbin/ip
. /t/ns-rig.sh
rig_mount /tmp /etc
rig_holders
rig_move
$B sysctl -w net.ipv6.conf.all.forwarding=1
rig_wire6
inside $B_PID $B sysctl -w net.ipv6.conf.all.forwarding=1 | $B sed 's/^/b: /'
# Links and neighbour entries may take a moment on a busy host: wait until one echo crosses.
n=0
until inside $A_PID /bin/ping -6 -c 1 -W 2 fd02::2 >/dev/null 2>&1; do
  n=$((n + 1))
  [ $n -ge 30 ] && break
done
echo "warm-up $n"
# The tunnel source, through the "SEG6" generic netlink family.
$IP sr tunsrc show | $B sed 's/^/tunsrc-before: /'
$IP sr tunsrc set fc00::1
echo "tunsrc-set $?"
$IP sr tunsrc show | $B sed 's/^/tunsrc: /'
# Encapsulation with one segment (B), and with two: fc02::100 (B's End) then back to A.
$IP -6 route add fd03::/64 encap seg6 mode encap segs fd02::2 dev eth2
echo "route-encap $?"
$IP -6 route add fc02::/64 via fd02::2 dev eth2
$IP -6 route add fd04::/64 encap seg6 mode encap segs fc02::100,fd01::2 dev eth2
echo "route-encap2 $?"
$IP -6 route show fd03::/64 | $B sed 's/^/route-show: /'
inside $B_PID $IP -6 route add fc02::100/128 encap seg6local action End dev eth3
echo "route-end $?"
inside $B_PID $IP -6 route show fc02::100 | $B sed 's/^/route-end-show: /'
# IPv4 inside IPv6 with a header: the router's own IPv4 packets.
$IP addr add 10.8.0.1/24 dev eth2
$IP route add 10.9.0.0/24 encap seg6 mode encap segs fd02::2 dev eth2
echo "route-encap4 $?"
# Nothing answers these: the headers are read from the dumps.
inside $A_PID /bin/ping -6 -c 3 -W 1 fd03::5 >/dev/null 2>&1
inside $A_PID /bin/ping -6 -c 3 -W 1 fd04::5 >/dev/null 2>&1
/bin/ping -6 -c 3 -W 1 fd03::6 >/dev/null 2>&1
/bin/ping -4 -c 3 -W 1 10.9.0.5 >/dev/null 2>&1
echo "pings-sent"
echo "seg6-rig-done"
