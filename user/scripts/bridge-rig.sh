#!/bin/sh
# The guest of the bridge rig: br0 over eth0 and eth1 (made by the
# "ktest_br" word), 10.9.5.1/24 on br0, a static entry for 02:00:00:00:5e:01
# behind eth1. The peer on the host injects and reads frames on both links
# and answers the handshake echo to 10.9.5.3 when it is done; the guest
# then shows eth1's entries.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
/sbin/ip link set lo up
/sbin/ip link set eth0 up
/sbin/ip link set eth1 up
/sbin/ip link set br0 up
/sbin/ip addr add 10.9.5.1/24 dev br0
/sbin/bridge fdb add 02:00:00:00:5e:01 dev eth1 master static
echo "static-add $?"
echo bridge-rig-ready
n=0
until $B ping -c 1 -W 2 10.9.5.3 >/dev/null; do
  n=$((n + 1))
  [ $n -ge 80 ] && break
done
echo "handshake $n"
/sbin/bridge fdb show dev eth1 | $B sed 's/^/fdb /'
$B dmesg | $B grep 'br0: ' | $B sed 's/^\[[^]]*\] //'
$B dmesg | $B grep -o 'bridge-stp .*'
echo bridge-rig-done
