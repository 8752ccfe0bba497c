#!/bin/sh
# IPv4 forwarded through an IPv6 gateway: the router rig wired with both
# families (ns-rig.sh), and two IPv4 prefixes toward B whose gateway is
# B's fd02::2, one through a nexthop object of family 10, one with "via
# inet6".  B answers for 10.50.0.9 and 10.60.0.9; A pings each ten times.
# QEMU dumps the router's side of each wire.
B=/bin/busybox
IP=/sbin/ip
. /t/ns-rig.sh
rig_mount /tmp /etc
rig_holders
rig_move
$B sysctl -w net.ipv4.ip_forward=1
rig_wire4
rig_addr6
inside $B_PID $IP addr add 10.50.0.9/32 dev eth3
inside $B_PID $IP addr add 10.60.0.9/32 dev eth3
$IP -6 nexthop add id 2 via fd02::2 dev eth2
echo "nh6 $?"
$IP route add 10.50.0.0/16 nhid 2
echo "route-nhid $?"
$IP route add 10.60.0.0/16 via inet6 fd02::2 dev eth2
echo "route-via6 $?"
$IP route show | $B sed 's/^/route: /'
# A stream through each route: the first datagrams wait for neighbour
# discovery of fd02::2, the later ones find the entry resolved with its
# cached header.
inside $A_PID /bin/ping -c 10 -i 0.2 -W 5 10.50.0.9 | $B sed 's/^/nhid: /'
inside $A_PID /bin/ping -c 10 -i 0.2 -W 5 10.60.0.9 | $B sed 's/^/via6: /'
echo "forward-v6gw-rig-done"
