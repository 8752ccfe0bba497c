#!/bin/sh
# Debian's iproute2 making and configuring a VLAN-filtering bridge over
# routing netlink: "ip link add br0 type bridge vlan_filtering 1" with its
# details in "ip -d link", eth0 and eth1 (RTL-8139C+) made its ports, a
# port VLAN that is the PVID and untagged, a VLAN of the bridge device
# itself ("self"), port cost and flags through "bridge link set", the
# per-VLAN state through "bridge vlan set", the VLAN messages' own dump
# ("bridge vlan show" with and without details), a tunnel mapping, and the
# error texts of refused requests.
B=/bin/busybox
IP=/sbin/ip
BR=/sbin/bridge
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$IP link add br0 type bridge vlan_filtering 1 2>&1
echo "add-br0 $?"
$IP -d link show br0 2>&1 | $B tr -s ' ' '\n' | $B grep -A1 -x -e vlan_filtering -e stp_state -e forward_delay -e vlan_protocol | $B tr '\n' ' '
echo
echo "show-br0 $?"
$IP link set dev eth0 master br0 2>&1
echo "master-eth0 $?"
$IP link set dev eth1 master br0 2>&1
echo "master-eth1 $?"
$IP link set eth0 up
$IP link set eth1 up
$IP link set br0 up
$BR vlan add dev eth0 vid 10 pvid untagged 2>&1
echo "vlan-add $?"
$BR vlan add dev eth1 vid 20-22 2>&1
echo "vlan-add-range $?"
$BR vlan add dev br0 vid 10 self 2>&1
echo "vlan-add-self $?"
$BR vlan show 2>&1
echo "vlan-show $?"
$BR -d vlan show 2>&1
echo "vlan-show-d $?"
$BR -compressvlans vlan show dev eth1 2>&1
echo "vlan-show-c $?"
$BR link set dev eth0 cost 5 2>&1
echo "link-set-cost $?"
$BR link set dev eth1 learning off hairpin on 2>&1
echo "link-set-flags $?"
$BR link show 2>&1
echo "link-show $?"
$BR -d link show dev eth1 2>&1
$IP link set dev eth1 type bridge_slave cost 7 2>&1
echo "slave-cost $?"
$IP -d link show eth1 2>&1 | $B tr -s " " "\n" | $B grep -A1 -x -e bridge_slave -e cost -e learning | $B tr "\n" " "
echo
echo "link-show-d $?"
$BR vlan set dev eth1 vid 21 state blocking 2>&1
echo "vlan-set-state $?"
$BR -d vlan show dev eth1 2>&1
echo "vlan-show-state $?"
$BR vlan add dev eth0 vid 4095 2>&1
echo "vlan-bad-vid $?"
$BR vlan add dev eth0 vid 30-30 2>&1
echo "vlan-bad-range $?"
$BR vlan set dev eth1 vid 40 state blocking 2>&1
echo "vlan-set-missing $?"
$IP link set dev br0 type bridge group_fwd_mask 1 2>&1
echo "bad-fwd-mask $?"
$IP link set dev br0 type bridge group_address 01:80:c2:00:00:02 2>&1
echo "bad-group-addr $?"
$BR vlan del dev eth1 vid 20-22 2>&1
echo "vlan-del $?"
$BR vlan show dev eth1 2>&1
$IP link set dev eth0 nomaster 2>&1
echo "nomaster $?"
$IP link del br0 2>&1
echo "del-br0 $?"
echo bridge-netlink-done
