#!/bin/sh
# An IPv6 router between two network namespaces of one guest: the initial
# namespace forwards between eth0 (fd01::1, toward A) and eth2 (fd02::1,
# toward B); A owns eth1 (fd01::2) and B owns eth3 (fd02::2).  QEMU wires
# eth0 to eth1 and eth2 to eth3 and dumps the router's side of each wire.
B=/bin/busybox
IP=/sbin/ip
. /t/ns-rig.sh
rig_mount /tmp /etc
rig_holders
rig_move
$B sysctl -w net.ipv6.conf.all.forwarding=1
rig_wire6
# Links and neighbour entries may take a moment on a busy host: wait until one echo crosses.
n=0
until inside $A_PID /bin/ping -6 -c 1 -W 2 fd02::2 >/dev/null 2>&1; do
  n=$((n + 1))
  [ $n -ge 30 ] && break
done
echo "warm-up $n"
# Across the router.
inside $A_PID /bin/ping -6 -c 3 -W 5 fd02::2
echo "ping6 $?"
# traceroute6 from A: hop 1 is the router (its hop-limit-exceeded answer
# comes from fd01::1), hop 2 is B (port unreachable ends the trace).
inside $A_PID $B traceroute6 -n -q 2 -w 5 -m 5 fd02::2 2>&1 | $B sed 's/^/trace: /'
# An httpd in B serves a file; A fetches it with wget and the bytes are compared.
$B mkdir -p /tmp/www
$B seq 1 30000 >/tmp/www/f
inside $B_PID $B httpd -f -p 8080 -h /tmp/www &
n=0
until inside $A_PID $B wget -q -O /tmp/got http://[fd02::2]:8080/f 2>/dev/null; do
  n=$((n + 1))
  [ $n -ge 300 ] && break
  $B sleep 0.5
done
echo "wget $n"
$B cmp /tmp/www/f /tmp/got >/dev/null 2>&1 && echo "wget-bytes same" || echo "wget-bytes differ"
# A sends 4048-byte datagrams as three fragments (offsets 0, 181, 362); B
# puts them together and answers the same way.
inside $A_PID /bin/ping -6 -s 4000 -c 2 -W 5 fd02::2
echo "big-ping6 $?"
# A smaller link toward B: the router answers A's 1500-byte packets with
# Packet Too Big, and A learns MTU 1400 for B.
$IP link set eth2 mtu 1400
inside $A_PID /bin/ping -6 -s 1452 -c 3 -W 5 fd02::2 >/tmp/small.txt 2>&1
$B grep -c "bytes from fd02::2" /tmp/small.txt | $B sed 's/^/small-replies: /'
inside $A_PID $IP -6 route get fd02::2 | $B sed 's/^/route-get: /'
# The same fetch over the smaller link: B's 1500-byte segments meet Packet
# Too Big at the router and B's TCP sends them again in 1400-byte packets.
$B rm -f /tmp/got
inside $A_PID $B wget -q -O /tmp/got http://[fd02::2]:8080/f
echo "wget-small-mtu $?"
$B cmp /tmp/www/f /tmp/got >/dev/null 2>&1 && echo "wget-small-mtu-bytes same" || echo "wget-small-mtu-bytes differ"
$B cat /proc/net/snmp6 | $B awk '$1 == "Ip6OutForwDatagrams" || $1 == "Ip6FragCreates" { print "router", $1, $2 }'
inside $B_PID $B cat /proc/net/snmp6 | $B awk '$1 == "Ip6ReasmOKs" { print "b", $1, $2 }'
echo "forward6-rig-done"
