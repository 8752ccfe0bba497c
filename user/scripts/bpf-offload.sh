#!/bin/sh
# Debian's bpftool on a program and a map bound to the test build's offload
# device offl0 (booted with "bpf_offload_test.netdev=1"): both are listed
# with the device they are offloaded to, and the map's element is read
# back through the device's driver.
B=/bin/busybox
T=/sbin/bpftool
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
IFX=$($B cat /sys/class/net/offl0/ifindex)
echo "offl0 ifindex $IFX"
/t/bpf_offload_objects "$IFX" /tmp/ids &
H=$!
i=0
while [ ! -s /tmp/ids ] && [ $i -lt 600 ]; do $B sleep 0.1; i=$((i + 1)); done
. /tmp/ids
echo "ids prog=$PROG map=$MAP"
$T prog show id "$PROG"; echo "prog-show $?"
$T map show id "$MAP"; echo "map-show $?"
$T map lookup id "$MAP" key 1 0 0 0; echo "map-lookup $?"
$B kill $H
echo bpf-offload-done
