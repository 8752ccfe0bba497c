#!/bin/sh
# Busybox brctl over the legacy bridge ioctls (create, attach, detach,
# delete; Debian's busybox has no show, showmacs or stp), checked with
# iproute2; then Debian's iproute2 "bridge mdb" adding, listing and
# deleting a permanent group on eth0, and "ip link" showing and deleting
# the brctl-made bridge as one of kind "bridge".
B=/bin/busybox
IP=/sbin/ip
BR=/sbin/bridge
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$IP link set eth0 up
$B brctl addbr br1
echo "addbr $?"
$B brctl addif br1 eth0
echo "addif $?"
$IP -o link show master br1 | $B sed 's/ mtu .*//; s/^[0-9]*: //'
echo "master $?"
$B brctl addbr br1 2>&1
echo "addbr-again $?"
$B brctl delif br1 eth0
echo "delif $?"
$B brctl delbr br1
echo "delbr $?"
echo "after-delbr $($IP -o link show | $B grep -c br1)"
$B brctl addbr br0
$B brctl addif br0 eth0
$IP link set br0 up
$BR mdb add dev br0 port eth0 grp 239.1.1.1 permanent
echo "mdb-add $?"
$BR mdb add dev br0 port eth0 grp 239.1.1.1 permanent 2>&1
echo "mdb-add-again $?"
$BR mdb add dev br0 port eth0 grp 224.0.0.251 permanent 2>&1
echo "mdb-add-local $?"
$BR mdb show
echo "mdb-show $?"
$BR mdb del dev br0 port eth0 grp 239.1.1.1 permanent
echo "mdb-del $?"
echo "mdb-after-del $($BR mdb show | $B grep -c 239.1.1.1)"
# br0, made by brctl, is a link of kind "bridge": ip shows its details and deletes it.
echo "kind $($IP -d -o link show br0 | $B grep -o ' bridge forward_delay [0-9]*')"
$IP link del br0 2>&1
echo "ip-del $?"
echo bridge-ioctl-mdb-done
