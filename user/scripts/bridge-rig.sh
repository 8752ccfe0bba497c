#!/bin/sh
# The guest of the bridge rig: br0 over eth0 and eth1 (made by the
# "ktest_br" word), 10.9.5.1/24 on br0, a static entry for 02:00:00:00:5e:01
# behind eth1. The peer on the host injects and reads frames on both links
# and answers the handshake echo to 10.9.5.3 when it is done; the guest
# then shows eth1's entries. With the argument "vlan" (a filtering br0) it
# also adds a static entry in VLAN 10 behind eth0, tries one in VLAN 20
# that eth0 is no member of, and shows eth0's entries with a VLAN.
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
if [ "$1" = vlan ]; then
  /sbin/bridge fdb add 02:00:00:00:5e:0a dev eth0 master static vlan 10
  echo "vlan-add $?"
  /sbin/bridge fdb add 02:00:00:00:5e:14 dev eth0 master static vlan 20 2>/dev/null
  echo "vlan-add-20 $?"
fi
echo bridge-rig-ready
n=0
until $B ping -c 1 -W 2 10.9.5.3 >/dev/null; do
  n=$((n + 1))
  [ $n -ge 80 ] && break
done
echo "handshake $n"
/sbin/bridge fdb show dev eth1 | $B sed 's/^/fdb /'
[ "$1" = vlan ] && /sbin/bridge fdb show dev eth0 | $B grep ' vlan ' | $B sed 's/^/fdb0 /'
$B dmesg | $B grep 'br0: ' | $B sed 's/^\[[^]]*\] //'
$B dmesg | $B grep -o 'bridge-stp .*'
echo bridge-rig-done
