#!/bin/sh
# One of two guests whose eth0 (RTL-8139C+) share a QEMU dgram link: each
# makes eth0.10 with Debian's iproute2; guest "a" pings guest "b" over it,
# guest "b" answers until "a" says over TCP that its pings are over (a
# loaded host may start "a" long after "b").
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /tmp
$B mount -t proc proc /proc
role=$1
if [ "$role" = a ]; then me=10.10.0.1; else me=10.10.0.2; fi
$IP link set eth0 up
$IP link add link eth0 name eth0.10 type vlan id 10
$IP addr add $me/24 dev eth0.10
$IP link set eth0.10 up
echo "vlan-$role-ready $?"
if [ "$role" = a ]; then
  # The peer may still be starting: probe until it answers once.
  i=0
  until $B ping -c 1 -w 2 10.10.0.2 >/dev/null 2>&1 || [ $i -ge 30 ]; do i=$((i + 1)); done
  $B ping -c 3 -w 40 10.10.0.2
  echo "ping $?"
  echo done | $B nc -w 5 10.10.0.2 7000
else
  # Bounded at 180 s, should "a" never get that far.
  $B nc -l -p 7000 >/tmp/done &
  nc=$!
  i=0
  until $B grep -q done /tmp/done 2>/dev/null || [ $i -ge 180 ]; do $B sleep 1; i=$((i + 1)); done
  $B kill $nc 2>/dev/null
  n=$($B awk '/^Icmp:/ { if (!h) { for (f = 1; f <= NF; f++) if ($f == "OutEchoReps") c = f; h = 1 } else print $c }' /proc/net/snmp)
  echo "answered $n"
fi
$B cat /proc/net/vlan/eth0.10
echo "vlan-pair-$role-done"
