#!/bin/sh
# The ACPI glue of QEMU's EHCI with the USB test SSDT: the root hub's
# companion is the controller node's child 0, each root port's the child
# at its number with the location (_PLD) and connect type (_UPC) it gives,
# and the keyboard on port 1 shares its port's companion.
B=/bin/busybox
$B mkdir -p /sys
$B mount -t sysfs sysfs /sys
D=/sys/bus/usb/devices
i=0
while [ ! -e $D/1-1/idVendor ] && [ $i -lt 100 ]; do $B usleep 100000; i=$((i + 1)); done
fw() { [ -e $1/firmware_node/path ] && $B cat $1/firmware_node/path || echo none; }
echo "controller $(fw /sys/bus/pci/devices/0000:00:04.0)"
echo "root-hub $(fw $D/usb1)"
for p in 1 2 3 4 5 6; do
  d=$D/usb1/1-0:1.0/usb1-port$p  # a child of the root hub's interface
  echo "port$p $($B cat $d/connect_type) $($B cat $d/location) $(fw $d)"
done
echo "device 1-1 $(fw $D/1-1)"
echo usb-acpi-ports-done
