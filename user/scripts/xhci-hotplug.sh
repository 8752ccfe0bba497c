#!/bin/sh
# A keyboard plugged into QEMU's xHCI controller after start-up is found
# through a port status event and enumerated; one on port 2 taken away is
# disconnected (its slot disabled).
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B sleep 1
[ -e /sys/bus/usb/devices/1-1 ] || echo "port-empty"
echo "plug-ready"
i=0
while [ ! -e /sys/bus/usb/devices/1-1/idVendor ] && [ $i -lt 100 ]; do $B usleep 100000; i=$((i + 1)); done
d=/sys/bus/usb/devices/1-1
[ -e $d/idVendor ] && echo "plugged $($B cat $d/idVendor):$($B cat $d/idProduct) $($B cat $d/product)"
i=0
while [ -e /sys/bus/usb/devices/1-2 ] && [ $i -lt 100 ]; do $B usleep 100000; i=$((i + 1)); done
[ -e /sys/bus/usb/devices/1-2 ] || echo "unplugged 1-2"
echo xhci-hotplug-done
