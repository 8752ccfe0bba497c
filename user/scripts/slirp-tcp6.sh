#!/bin/sh
# TCP over IPv6 through QEMU's user network: once eth0 has its fec0::/64
# address (waited for, at most 20 s), busybox wget fetches a page from the
# host's web server (slirp hands fec0::2 to the host's ::1) and busybox nc
# sends a file to a listener there, which the rig compares.
B=/bin/busybox
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
/sbin/ip link set lo up
/sbin/ip link set eth0 up
i=0
while [ $i -lt 40 ]; do
  /sbin/ip -6 addr show dev eth0 | $B grep "inet6 fec0::" | $B grep -q -v tentative && break
  $B sleep 0.5
  i=$((i + 1))
done
$B wget -q -O - http://[fec0::2]:8000/x
echo "wget6 $?"
$B seq 1 20000 >/tmp/f
$B nc fec0::2 8001 </tmp/f
echo "nc6 $?"
echo "slirp-tcp6-done"
