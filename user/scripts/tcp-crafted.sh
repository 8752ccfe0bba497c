#!/bin/sh
# The guest of the crafted-TCP rig (tools/tcp-crafted-rig.py): listeners on
# 5000 (never accepted), 5001 (each connection closed at once), 5002 (a
# greeting written) and 5009 (prints what the peer sends), then eth0
# 10.9.1.1/24 comes up; the run ends once the peer said "done".
B=/bin/busybox
$B mkdir -p /proc
$B mount -t proc proc /proc
/sbin/ip link set lo up
$B nc -l -p 5000 </dev/null >/dev/null 2>&1 &
$B nc -ll -p 5001 -e /bin/true &
$B nc -ll -p 5002 -e /t/greet.sh &
# eth0 comes up once all three listen (3 minutes at the most), as
# /proc/net/tcp and tcp6 show them (ports 1388 to 138A, state 0A).
for p in 1388 1389 138A; do
  i=0
  while ! $B grep -q ":$p [0-9A-F]*:0000 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null && [ $i -lt 900 ]; do
    $B sleep 0.2
    i=$((i + 1))
  done
done
/sbin/ip addr add 10.9.1.1/24 dev eth0
/sbin/ip link set eth0 up
$B nc -l -p 5009 </dev/null
echo tcp-crafted-done
