#!/bin/sh
# A router between two network namespaces of one guest: the initial
# namespace routes between eth0 (10.1.0.1, toward A) and eth2 (10.2.0.1,
# toward B); A owns eth1 (10.1.0.2) and B owns eth3 (10.2.0.2), each held
# by a process made with unshare -n and entered with nsenter.  QEMU wires
# eth0 to eth1 and eth2 to eth3 and dumps the router's side of each wire.
B=/bin/busybox
IP=/sbin/ip
. /t/ns-rig.sh
rig_mount /tmp /etc
rig_holders
rig_move
$B sysctl -w net.ipv4.ip_forward=1
rig_wire4
inside $A_PID $IP -o addr show dev eth1 | $B awk '{ print "a-addr", $4 }'
inside $B_PID $IP -o addr show dev eth3 | $B awk '{ print "b-addr", $4 }'
$IP -o link | $B awk '{ print "router-link", $2 }'
# Across the router.
inside $A_PID $B ping -c 3 -W 2 10.2.0.2
echo "ping $?"
inside $A_PID $B traceroute -n -q 1 -w 2 10.2.0.2
echo "traceroute $?"
# Fragments: A sends 4028-byte datagrams as three fragments the router forwards.
inside $A_PID $B ping -s 4000 -c 2 -W 2 10.2.0.2
echo "big-ping $?"
# TCP across the router: A fetches a file from B's busybox httpd.
$B mkdir -p /www
$B seq 1 40000 >/www/f.bin
inside $B_PID $B httpd -p 10.2.0.2:80 -h /www
inside $A_PID $B wget -q -O /tmp/got http://10.2.0.2/f.bin
echo "wget $?"
$B cmp /www/f.bin /tmp/got
echo "wget-same $?"
# A smaller link toward B: A's don't-fragment probes of 1500 bytes are
# answered with "fragmentation needed" and A learns the router's MTU.
$IP link set eth2 mtu 1400
inside $A_PID $B traceroute -F -n -q 1 -w 2 10.2.0.2 1500
echo "traceroute-df $?"
# Busybox's traceroute sends from a header-including raw socket, so no
# socket of the probes' protocol learns from the answer; iputils ping,
# run unprivileged on an ICMP echo socket, does.
echo 'root:x:0:0:root:/:/bin/sh' >/etc/passwd
echo 'pinger:x:1000:1000:pinger:/:/bin/sh' >>/etc/passwd
echo 'root:x:0:' >/etc/group
echo 'pinger:x:1000:' >>/etc/group
inside $A_PID $B sh -c 'echo "0 2147483647" >/proc/sys/net/ipv4/ping_group_range'
inside $A_PID $B su -s /bin/sh pinger -c '/bin/ping -4 -M do -s 1472 -c 1 -W 2 10.2.0.2' 2>&1 | $B grep -i mtu
inside $A_PID $IP route get 10.2.0.2 | $B sed 's/^/route-get: /'
$B cat /proc/net/snmp | $B awk '$1 == "Ip:" { print "router-ip", $2, $3, $7 }'
echo "forward-rig-done"
