#!/bin/sh
# Debian's usbutils on the USB device files: lsusb's list, tree and verbose
# descriptors (strings and status read through the node), usb-devices,
# usbreset on the stick, and usbhid-dump on QEMU's keyboard (its driver
# detached and attached again; a key pressed by the runner while streaming).
B=/bin/busybox
# libusb refuses kernels numbered below 2.6.32: the programs see a 2.6 release.
S="/bin/timeout 15 /usr/bin/setarch i386 --uname-2.6"
$B mkdir -p /proc /sys /dev
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /dev
for i in 1 2 3 4 5 6 7 8 9 10; do
  [ -e /sys/bus/usb/devices/1-2/idVendor ] && break
  $B sleep 1
done
# The nodes from the devices' uevent names (DEVNAME=bus/usb/BBB/DDD).
$B mdev -s
echo "node $($B ls /dev/bus/usb/001)"
$S /usr/bin/lsusb | $B sed 's/^/lsusb: /'
$S /usr/bin/lsusb -t | $B sed 's/^/tree: /'
$S /usr/bin/lsusb -v -d 46f4:0001 2>&1 | $B sed 's/^/verbose: /'
/bin/timeout 15 /usr/bin/usb-devices 2>/dev/null | $B sed 's/^/devices: /'
$S /usr/bin/usbreset 46f4:0001 2>&1 | $B sed 's/^/usbreset: /'
$S /usr/bin/usbhid-dump -m 0627:0001 -ed 2>&1 | $B sed 's/^/hid-desc: /'
echo "driver-after $($B basename $($B readlink /sys/bus/usb/devices/1-1:1.0/driver))"
echo "usbhid: press now"
$S /usr/bin/usbhid-dump -m 0627:0001 -es -t 3000 2>&1 | $B sed 's/^/hid-stream: /'
echo usb-lsusb-done
