#!/bin/sh
# VLAN devices on eth0 (RTL-8139C+) through Debian's iproute2 (link kind
# "vlan") and busybox vconfig (the VLAN ioctl): creation, the detailed link
# dump, the name types, /proc/net/vlan, the refused names and ids, and a
# VLAN device following eth0 down and up.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc
$B mount -t proc proc /proc
$IP link set eth0 up
$IP link add link eth0 name eth0.10 type vlan id 10
echo "ip-link-add $?"
$IP -d link show dev eth0.10
echo "ip-d-link $?"
$B vconfig add eth0 20
echo "vconfig-add $?"
$B vconfig set_name_type VLAN_PLUS_VID_NO_PAD
echo "set-name-type $?"
$B vconfig add eth0 30
echo "vconfig-add-30 $?"
$B vconfig set_egress_map vlan30 17 5
echo "egress-map $?"
$B cat /proc/net/vlan/config
$B cat /proc/net/vlan/vlan30
$IP link add link eth0 name config type vlan id 40 2>&1
echo "config-name $?"
$IP link add link eth0 name eth0.4095 type vlan id 4095 2>&1
echo "id-4095 $?"
$IP link add link eth0 name eth0.q type vlan id 50 protocol 0x9100 2>&1
echo "proto-9100 $?"
$IP link set eth0.10 up
echo "vlan-up $($IP -o link show dev eth0.10 | $B grep -c '<.*,UP')"
$IP link set eth0 down
echo "after-down $($IP -o link show dev eth0.10 | $B grep -c '<.*,UP')"
$IP link set eth0 up
echo "after-up $($IP -o link show dev eth0.10 | $B grep -c '<.*,UP')"
$B vconfig rem vlan30
echo "vconfig-rem $?"
$IP link del eth0.10
echo "ip-link-del $?"
$B cat /proc/net/vlan/config
echo vlan-config-done
