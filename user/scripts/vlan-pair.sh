#!/bin/sh
# One of two guests whose eth0 (RTL-8139C+) share a QEMU dgram link: each
# makes eth0.10 with Debian's iproute2; guest "a" pings guest "b" over it,
# guest "b" answers until it has sent an ARP reply and four echo replies
# (a's first answered probe and its three pings), and a while longer.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc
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
else
  i=0
  while [ $i -lt 60 ]; do
    n=$($B grep "total frames transmitted" /proc/net/vlan/eth0.10 | $B tr -s ' ' | $B cut -d' ' -f5)
    [ "${n:-0}" -ge 5 ] && break
    $B sleep 1
    i=$((i + 1))
  done
  $B sleep 5
  echo "answered $n"
fi
$B cat /proc/net/vlan/eth0.10
echo "vlan-pair-$role-done"
