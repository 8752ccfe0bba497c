#!/bin/sh
# IPsec between two network namespaces across a router, wired as the
# router rig: the initial namespace routes between eth0 (10.1.0.1, toward
# A) and eth2 (10.2.0.1, toward B); A owns eth1 (10.1.0.2), B owns eth3
# (10.2.0.2).  A and B install their states and policies through the test
# build's control file, with the keys the host script put in /t/keys:
#   ICMP between A and B: transport mode, SPIs 1001 (A to B) and 1002;
#   TCP between A and B: tunnel mode, SPIs 2001 and 2002;
#   UDP from A to B: transport mode inside UDP to port 4500, SPI 3001;
#   ICMPv6 between A (fd01::2) and B (fd02::2): transport mode, SPIs 6001
#   (A to B) and 6002; TCP over IPv6: tunnel mode, SPIs 7001 and 7002.
# The router only forwards the ESP.  It also replays A's second echo
# request to B, which B counts and does not answer.
B=/bin/busybox
IP=/sbin/ip
T=/t/ipsec_rig
CTL=/proc/net/xfrm_test
. /t/ns-rig.sh
rig_mount /tmp /etc
. /t/keys
rig_holders
rig_move
$B sysctl -w net.ipv4.ip_forward=1
rig_wire4

# The same states on both sides; each side's output policies, and input
# policies for tunnel mode.
ctl() { ns=$1; shift; inside $ns $B sh -c "echo '$*' > $CTL"; }
for ns in $A_PID $B_PID; do
  ctl $ns sa 10.1.0.2 10.2.0.2 1001 transport 1 $KEY_1001
  ctl $ns sa 10.2.0.2 10.1.0.2 1002 transport 2 $KEY_1002
  ctl $ns sa 10.1.0.2 10.2.0.2 2001 tunnel 3 $KEY_2001
  ctl $ns sa 10.2.0.2 10.1.0.2 2002 tunnel 4 $KEY_2002
  ctl $ns sa 10.1.0.2 10.2.0.2 3001 transport 5 $KEY_3001 encap 4500 4500
done
ctl $A_PID policy out 10.1.0.2/32 10.2.0.2/32 1 transport 10.1.0.2 10.2.0.2 1
ctl $A_PID policy out 10.1.0.2/32 10.2.0.2/32 6 tunnel 10.1.0.2 10.2.0.2 3
ctl $A_PID policy out 10.1.0.2/32 10.2.0.2/32 17 transport 10.1.0.2 10.2.0.2 5
ctl $B_PID policy out 10.2.0.2/32 10.1.0.2/32 1 transport 10.2.0.2 10.1.0.2 2
ctl $B_PID policy out 10.2.0.2/32 10.1.0.2/32 6 tunnel 10.2.0.2 10.1.0.2 4
# What comes out of a tunnel is let in only by an input policy asking for it.
ctl $B_PID policy in 10.1.0.2/32 10.2.0.2/32 6 tunnel 10.1.0.2 10.2.0.2 3
ctl $A_PID policy in 10.2.0.2/32 10.1.0.2/32 6 tunnel 10.2.0.2 10.1.0.2 4
echo "setup $?"
# A malformed command is refused; the router's namespace has no states.
inside $A_PID $B sh -c "echo 'sa 10.1.0.2 10.2.0.2 1009 transport 9 00' > $CTL" 2>/dev/null
echo "short-key $?"
$B wc -l < $CTL | $B sed 's/^ */router-states /'

# Wait until a helper prints its ready line.
ready() {
  i=0
  while [ $i -lt 600 ] && ! $B grep -q "$2" "$1" 2>/dev/null; do $B sleep 0.1; i=$((i + 1)); done
  $B grep "$2" "$1"
}

# ping crosses encrypted; the router replays the second request toward B.
$T replay eth2 1001 2 >/tmp/replay.out &
REPLAY=$!
ready /tmp/replay.out replay-ready
inside $A_PID $B ping -c 3 -W 5 10.2.0.2
echo "ping $?"
wait $REPLAY
echo "replay $?"
$B cat /tmp/replay.out

# nc crosses in tunnel mode.
inside $B_PID $B nc -l -p 5000 >/tmp/nc.out &
NC=$!
i=0
while [ $i -lt 600 ] && ! inside $B_PID $B netstat -ltn | $B grep -q ':5000 '; do $B sleep 0.1; i=$((i + 1)); done
echo nc-through-esp | inside $A_PID $B nc 10.2.0.2 5000
echo "nc $?"
wait $NC
$B sed 's/^/nc-got /' /tmp/nc.out

# ESP in UDP: B's socket on port 4500 takes it, the datagram inside reaches port 7000.
inside $B_PID $T encap-recv 4500 7000 >/tmp/udp.out &
UDP=$!
ready /tmp/udp.out encap-ready
inside $A_PID $T send-udp 10.2.0.2 7000 esp-in-udp
echo "send-udp $?"
wait $UDP
echo "encap-recv $?"
$B grep udp-got /tmp/udp.out

# IPv6 across the same router.
$B sysctl -w net.ipv6.conf.all.forwarding=1
$IP -6 addr add fd01::1/64 dev eth0 nodad
$IP -6 addr add fd02::1/64 dev eth2 nodad
inside $A_PID $IP -6 addr add fd01::2/64 dev eth1 nodad
inside $A_PID $IP -6 route add default via fd01::1
inside $B_PID $IP -6 addr add fd02::2/64 dev eth3 nodad
inside $B_PID $IP -6 route add default via fd02::1
# Each side's neighbours first, in the clear and with the router only (a busy host may take a moment).
warm() {
  n=0
  until inside $1 /bin/ping -6 -c 1 -W 2 $2 >/dev/null 2>&1; do
    n=$((n + 1))
    [ $n -ge 30 ] && break
  done
  echo "warm-$3 $n"
}
warm $A_PID fd01::1 a
warm $B_PID fd02::1 b
for ns in $A_PID $B_PID; do
  ctl $ns sa fd01::2 fd02::2 6001 transport 11 $KEY_6001
  ctl $ns sa fd02::2 fd01::2 6002 transport 12 $KEY_6002
done
ctl $A_PID policy out fd01::2/128 fd02::2/128 58 transport fd01::2 fd02::2 11
ctl $B_PID policy out fd02::2/128 fd01::2/128 58 transport fd02::2 fd01::2 12
echo "setup6 $?"
inside $A_PID /bin/ping -6 -c 3 -W 5 fd02::2
echo "ping6 $?"
# nc over IPv6 in tunnel mode.
for ns in $A_PID $B_PID; do
  ctl $ns sa fd01::2 fd02::2 7001 tunnel 13 $KEY_7001
  ctl $ns sa fd02::2 fd01::2 7002 tunnel 14 $KEY_7002
done
ctl $A_PID policy out fd01::2/128 fd02::2/128 6 tunnel fd01::2 fd02::2 13
ctl $B_PID policy out fd02::2/128 fd01::2/128 6 tunnel fd02::2 fd01::2 14
# As for IPv4, what comes out of the tunnel needs an input policy asking for it.
ctl $B_PID policy in fd01::2/128 fd02::2/128 6 tunnel fd01::2 fd02::2 13
ctl $A_PID policy in fd02::2/128 fd01::2/128 6 tunnel fd02::2 fd01::2 14
echo "setup6-tunnel $?"
inside $B_PID $B nc -l -p 5001 >/tmp/nc6.out &
NC=$!
i=0
while [ $i -lt 600 ] && ! inside $B_PID $B netstat -ltn | $B grep -q ':5001 '; do $B sleep 0.1; i=$((i + 1)); done
echo nc6-through-esp | inside $A_PID $B nc fd02::2 5001
echo "nc6 $?"
wait $NC
$B sed 's/^/nc6-got /' /tmp/nc6.out

# B's counters: three requests of 1001 decrypted, the replay refused and
# not answered; A's replies of 1002 likewise three.
inside $B_PID $B cat $CTL | $B sort | $B sed 's/^/b-state /'
inside $A_PID $B cat $CTL | $B sort | $B sed 's/^/a-state /'
inside $B_PID $B cat /proc/net/snmp | $B awk '$1 == "Icmp:" && $2 != "InMsgs" { print "b-icmp-in-echos", $10 }'
echo "ipsec-rig-done"
