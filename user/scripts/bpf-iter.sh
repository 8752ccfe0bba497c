#!/bin/sh
# An iterator link on the "bpf_map" target (made at boot by the kernel's
# "bpf_iter_test" switch) pinned with Debian's bpftool and read with
# busybox: cat lists the maps created before it, small reads give the same
# text, and each open of the pin starts a new iteration.
B=/bin/busybox
T=/sbin/bpftool
F=/sys/fs/bpf
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
$B mount -t bpf bpf $F; echo "mount $?"
$T map create $F/first type hash key 4 value 4 entries 8 name first; echo "map-first $?"
$T map create $F/second type array key 4 value 8 entries 3 name second; echo "map-second $?"
$T link show > /tmp/links; echo "link-show $?"
$B cat /tmp/links
L=$($B awk -F: '/ iter / { print $1; exit }' /tmp/links)
$T link pin id "$L" $F/maps; echo "link-pin $?"
$B cat $F/maps; echo "cat $?"
$B cat $F/maps > /tmp/a
$B dd if=$F/maps of=/tmp/b bs=5 2>/dev/null; echo "dd $?"
$B cmp /tmp/a /tmp/b; echo "same $?"
$B wc -l < /tmp/a | $B sed 's/^ */lines /'
echo bpf-iter-done
