#!/bin/sh
# QEMU's xHCI controllers: both root hubs' buses in sysfs, the interrupt
# the driver chose and how many of the controller's interrupts came.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
for d in /sys/bus/usb/devices/usb*; do echo "bus $($B basename $d)"; done
$B sleep 1
$B grep -e xhci_hcd -e xhci-hcd /proc/interrupts | while read -r num count kind rest; do
  echo "irq $kind $rest"
  [ "$count" -gt 0 ] && echo "xhci-interrupts-taken"
done
echo xhci-qemu-done
