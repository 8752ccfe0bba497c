#!/bin/sh
# /proc/net/wireless on a machine without wireless devices: the header with
# the interface version, and no device lines (eth0 and lo have no wireless
# handlers).
B=/bin/busybox
$B mkdir -p /proc
$B mount -t proc proc /proc
$B cat /proc/net/wireless
echo "wireless $? lines $($B wc -l </proc/net/wireless)"
$B ls -l /proc/net/wireless | $B cut -c1-10
echo wireless-proc-done
