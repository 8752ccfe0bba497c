#!/bin/sh
# An NVMe physical function behind a q35 root port spawns two virtual
# functions through "sriov_numvfs" and takes them away again.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
d=/sys/bus/pci/devices/0000:01:00.0
echo "pf $($B cat $d/sriov_totalvfs $d/sriov_numvfs $d/sriov_offset $d/sriov_stride $d/sriov_vf_device | $B tr '\n' ' ')"
echo "pf-driver $($B basename $($B readlink $d/driver))"
echo 2 >$d/sriov_numvfs
echo enable-status $?
echo "vfs $($B ls /sys/bus/pci/devices | $B grep '^0000:01:00\.[1-7]$' | $B tr '\n' ' ')"
echo "numvfs $($B cat $d/sriov_numvfs)"
echo "virtfn1 $($B basename $($B readlink $d/virtfn1))"
echo "physfn $($B basename $($B readlink /sys/bus/pci/devices/0000:01:00.2/physfn))"
v=/sys/bus/pci/devices/0000:01:00.1
echo "vf-ids $($B cat $v/vendor $v/device | $B tr '\n' ' ')"
# Each VF's BAR 0 lies inside the PF's VF BAR 0 (resource line 8).
pf_bar=$($B sed -n 8p $d/resource)
vf_bar=$($B sed -n 1p $v/resource)
echo "pf-vf-bar $pf_bar"
echo "vf-bar $vf_bar"
set -- $pf_bar
ps=$(($1)); pe=$(($2))
set -- $vf_bar
vs=$(($1)); ve=$(($2))
[ $vs -ne 0 ] && [ $vs -ge $ps ] && [ $ve -le $pe ] && echo vf-bar-inside
$B grep -c '^01' /proc/bus/pci/devices | $B sed 's/^/proc-bus-1-functions /'
echo 0 >$d/sriov_numvfs
echo disable-status $?
echo "vfs-left $($B ls /sys/bus/pci/devices | $B grep -c '^0000:01:00\.[1-7]$')"
echo pci-sriov-done
