#!/bin/sh
# A VLAN-filtering bridge appliance in one guest. The initial namespace
# keeps eth1 (wired to A's eth0) and eth2 (wired to B's eth3) as ports of
# br0: eth1 an untagged access port of VLAN 10, eth2 a trunk of VLANs 10
# and 20. br0.10 (10.0.10.1) and br0.20 (10.0.20.1) route between the two
# VLANs. A (eth0, untagged, 10.0.10.2) and B (eth3.10 at 10.0.10.3, eth3.20
# at 10.0.20.3) are processes made with unshare -n, entered with nsenter.
# QEMU dumps the router's side of both wires; the host reads the tags.
B=/bin/busybox
IP=/sbin/ip
BR=/sbin/bridge
TC=/sbin/tc
. /t/ns-rig.sh
rig_mount /tmp
rig_holders
# Wait until both holders have their own namespace.
n=0
until [ "$($B readlink /proc/$A_PID/ns/net)" != "$($B readlink /proc/self/ns/net)" ] &&
      [ "$($B readlink /proc/$B_PID/ns/net)" != "$($B readlink /proc/self/ns/net)" ]; do
  n=$((n + 1)); [ $n -ge 500 ] && break
  $B sleep 0.05
done
$IP link set eth0 netns $A_PID
echo "move-a $?"
$IP link set eth3 netns $B_PID
echo "move-b $?"

# The appliance.
$IP link add br0 type bridge vlan_filtering 1
echo "br0-add $?"
$IP link set eth1 master br0
$IP link set eth2 master br0
$BR vlan add dev eth1 vid 10 pvid untagged
echo "vlan-eth1 $?"
$BR vlan add dev eth2 vid 10
$BR vlan add dev eth2 vid 20
echo "vlan-eth2 $?"
$BR vlan add dev br0 vid 10 self
$BR vlan add dev br0 vid 20 self
echo "vlan-br0 $?"
$IP link add link br0 name br0.10 type vlan id 10
$IP link add link br0 name br0.20 type vlan id 20
echo "vlan-devs $?"
$IP addr add 10.0.10.1/24 dev br0.10
$IP addr add 10.0.20.1/24 dev br0.20
for d in eth1 eth2 br0 br0.10 br0.20; do $IP link set $d up; done
$BR vlan show | $B sed 's/^/vlan-show: /'

inside $A_PID $IP link set lo up
inside $A_PID $IP addr add 10.0.10.2/24 dev eth0
inside $A_PID $IP link set eth0 up
inside $A_PID $IP route add default via 10.0.10.1
inside $B_PID $IP link set lo up
inside $B_PID $IP link set eth3 up
inside $B_PID $IP link add link eth3 name eth3.10 type vlan id 10
inside $B_PID $IP link add link eth3 name eth3.20 type vlan id 20
inside $B_PID $IP addr add 10.0.10.3/24 dev eth3.10
inside $B_PID $IP addr add 10.0.20.3/24 dev eth3.20
inside $B_PID $IP link set eth3.10 up
inside $B_PID $IP link set eth3.20 up
inside $B_PID $IP route add default via 10.0.20.1
inside $B_PID $IP -o addr show | $B awk '$3 == "inet" { print "b-addr", $2, $4 }'

# Bridged in VLAN 10: A's untagged frames leave eth2 tagged 10. Poll until
# the first echo comes back, then count three.
poll() {
  n=0
  until inside $A_PID $B ping -c 1 -W 2 "$1" >/dev/null 2>&1; do
    n=$((n + 1)); [ $n -ge 30 ] && break
  done
}
poll 10.0.10.3
inside $A_PID $B ping -c 3 -W 2 10.0.10.3 | $B sed -n 's/^\(.*packets transmitted.*\)$/bridged: \1/p'
poll 10.0.10.1
inside $A_PID $B ping -c 3 -W 2 10.0.10.1 | $B sed -n 's/^\(.*packets transmitted.*\)$/to-br0: \1/p'
# B's VLAN 20 broadcasts (its ARP for the gateway) stay off eth1.
inside $B_PID $B ping -c 1 -W 2 10.0.20.1 >/dev/null 2>&1
echo "b-gateway $?"
$BR fdb show br br0 | $B grep -c vlan | $B sed 's/^/fdb-vlan-entries: /'

# Routed from VLAN 10 to VLAN 20 through br0.10 and br0.20.
$B sysctl -w net.ipv4.ip_forward=1
poll 10.0.20.3
inside $A_PID $B ping -c 3 -W 2 10.0.20.3 | $B sed -n 's/^\(.*packets transmitted.*\)$/routed: \1/p'

# A drop-everything filter on eth2 stops the routed requests (100-byte
# payloads, so the host tells them apart).
$TC qdisc replace dev eth2 root handle 1: fq_codel
echo "tc-qdisc $?"
$TC filter add dev eth2 parent 1: protocol all prio 1 matchall action gact drop
echo "tc-filter $?"
inside $A_PID $B ping -s 100 -c 3 -W 2 10.0.20.3 | $B sed -n 's/^\(.*packets transmitted.*\)$/dropped: \1/p'
$TC -s filter show dev eth2 parent 1: | $B sed -n 's/^.*\(Sent [0-9]* bytes [0-9]* pkt\).*$/tc-drop: \1/p'
echo "bridge-appliance-done"
