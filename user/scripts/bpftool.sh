#!/bin/sh
# Debian's bpftool lists, dumps and test-runs the objects bpf_objects holds:
# programs, maps (values typed by their BTF), instruction dumps with the JIT
# on, type descriptions, and test runs of an XDP program and of a
# classifier that grows its packet.
B=/bin/busybox
T=/sbin/bpftool
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
echo 1 > /proc/sys/net/core/bpf_jit_enable
/t/bpf_objects /tmp/ids &
H=$!
i=0
while [ ! -s /tmp/ids ] && [ $i -lt 300 ]; do $B sleep 0.1; i=$((i + 1)); done
. /tmp/ids
echo "ids btf=$BTF map=$MAP xdp=$XDP grow=$GROW"
$T prog show; echo "prog-show $?"
$T map show; echo "map-show $?"
$T map dump id $MAP; echo "map-dump $?"
$T prog dump xlated id $XDP; echo "dump-xlated $?"
$T prog dump jited id $XDP; echo "dump-jited $?"
$T btf show; echo "btf-show $?"
$T btf dump id $BTF; echo "btf-dump $?"
$T prog run id $XDP data_in /tmp/ids.pkt repeat 1000; echo "run-xdp $?"
$T prog run id $GROW data_in /tmp/ids.pkt data_out /tmp/out.bin; echo "run-grow $?"
echo "grown $($B wc -c < /tmp/out.bin)"
$B kill $H
echo bpftool-done
