#!/bin/sh
# The guest of the bridge rig: br0 over eth0 and eth1, made here with
# iproute2 as the first argument says ("learn": ageing time 3 s; "stp": the
# spanning tree on with forward delay 2 s; "vlan": eth0 also in VLAN 10
# tagged, eth1 with PVID 1 tagged and VLAN 10 tagged, then VLAN filtering
# on), 10.9.5.1/24 on br0, a static entry for 02:00:00:00:5e:01 behind
# eth1. The peer on the host injects and reads frames on both links and
# answers the handshake echo to 10.9.5.3 when it is done; the guest
# then shows eth1's entries. With the argument "vlan" (a filtering br0) it
# also adds a static entry in VLAN 10 behind eth0, tries one in VLAN 20
# that eth0 is no member of, and shows eth0's entries with a VLAN.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
f=0
mk() { "$@" || f=$((f + 1)); }
mk /sbin/ip link add br0 type bridge
mk /sbin/ip link set eth0 master br0
mk /sbin/ip link set eth1 master br0
case "$1" in
learn) mk /sbin/ip link set br0 type bridge ageing_time 300 ;;
stp)
  mk /sbin/ip link set br0 type bridge stp_state 1
  mk /sbin/ip link set br0 type bridge forward_delay 200
  ;;
vlan)
  mk /sbin/bridge vlan add dev eth0 vid 10
  mk /sbin/bridge vlan add dev eth1 vid 1 pvid
  mk /sbin/bridge vlan add dev eth1 vid 10
  mk /sbin/ip link set br0 type bridge vlan_filtering 1
  ;;
esac
echo "bridge-made $f"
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
