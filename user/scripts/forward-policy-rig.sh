#!/bin/sh
# Policy rules and a smaller link on a router between two network
# namespaces of one guest, wired as forward-rig.sh: the initial namespace
# routes between eth0 (10.1.0.1, toward A) and eth2 (10.2.0.1, toward B); A
# owns eth1 (10.1.0.2 and 10.1.0.3), B owns eth3 (10.2.0.2).  QEMU dumps
# the router's side of each wire; tools/forward-policy-rig.py reads them.
B=/bin/busybox
IP=/sbin/ip
NC=/bin/nc
. /t/ns-rig.sh
rig_mount /tmp /www
rig_holders
rig_move
$B sysctl -w net.ipv4.ip_forward=1
rig_wire4
inside $A_PID $IP addr add 10.1.0.3/24 dev eth1
# The first packets wait for ARP; the rules come after.
inside $A_PID $B ping -c 1 -W 2 10.2.0.2 >/dev/null
echo "warm-up $?"
# One source blackholed, and UDP to port 19.
$IP rule add from 10.1.0.3 blackhole
echo "rule-source $?"
$IP rule add ipproto 17 dport 19 blackhole
echo "rule-port $?"
$IP rule show | $B sed 's/^/rule: /'
# Echo requests from both of A's addresses at once: they reach the router
# in the same receive batches, and only 10.1.0.2's cross.
inside $A_PID $B ping -q -c 200 -i 0.002 -W 2 -I 10.1.0.3 10.2.0.2 >/dev/null &
BLOCKED=$!
inside $A_PID $B ping -q -c 200 -i 0.002 -W 2 -I 10.1.0.2 10.2.0.2 >/dev/null
echo "allowed-ping $?"
wait $BLOCKED
echo "blocked-ping $?"
# One datagram each to ports 19 and 20 of B.
echo port19 | inside $A_PID $NC -u -w 1 -s 10.1.0.2 10.2.0.2 19
echo port20 | inside $A_PID $NC -u -w 1 -s 10.1.0.2 10.2.0.2 20
echo "datagrams-sent"
# A link of MTU 1000 toward A, and B's TCP without don't-fragment: the
# router's receive offload joins B's segments, which leave cut to the link.
$IP link set eth0 mtu 1000
inside $B_PID $B sh -c 'echo 1 >/proc/sys/net/ipv4/ip_no_pmtu_disc'
$B seq 1 60000 >/www/f.bin
inside $B_PID $B httpd -p 10.2.0.2:80 -h /www
# Meanwhile 10.1.0.3 keeps pinging: its requests reach the router in the
# receive batches of A's acknowledgements to the same destination.
inside $A_PID $B ping -q -c 400 -i 0.002 -W 2 -I 10.1.0.3 10.2.0.2 >/dev/null &
BLOCKED=$!
inside $A_PID $B wget -q -O /tmp/got http://10.2.0.2/f.bin
echo "wget $?"
wait $BLOCKED
echo "blocked-ping-during-wget $?"
$B cmp /www/f.bin /tmp/got
echo "wget-same $?"
$B cat /proc/net/snmp | $B awk '$1 == "Ip:" && $2 != "Forwarding" { print "router-frags", $(NF-2), $NF }'
echo "forward-policy-rig-done"
