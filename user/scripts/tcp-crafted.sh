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
$B sleep 1
/sbin/ip addr add 10.9.1.1/24 dev eth0
/sbin/ip link set eth0 up
$B nc -l -p 5009 </dev/null
echo tcp-crafted-done
