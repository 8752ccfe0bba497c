#!/bin/sh
# The USB devices the kernel enumerated, as user space sees them in sysfs:
# each device of bus 1 with its speed in Mb/s and its ids (what "lsusb -t"
# reads).
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
for i in 1 2 3 4 5 6 7 8 9 10; do
  [ -e /sys/bus/usb/devices/1-2/speed ] && break
  $B sleep 1
done
for d in 1-1 1-2; do
  echo "usb-device $d $($B cat /sys/bus/usb/devices/$d/speed) $($B cat /sys/bus/usb/devices/$d/idVendor):$($B cat /sys/bus/usb/devices/$d/idProduct)"
done
echo "usb-root $($B cat /sys/bus/usb/devices/usb1/speed)"
echo usb-speed-done
