#!/bin/sh
# QEMU's xHCI controllers: both root hubs' buses in sysfs, the interrupt
# the driver chose and whether the controller's interrupts came, and the
# devices enumerated behind the root hubs (waited for up to 10 s).
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
for d in /sys/bus/usb/devices/usb?; do
  echo "bus $($B basename $d) speed $($B cat $d/speed 2>/dev/null) maxchild $($B cat $d/maxchild 2>/dev/null)"
done
want=$1
i=0
while [ -n "$want" ] && [ ! -e /sys/bus/usb/devices/$want/idVendor ] && [ $i -lt 100 ]; do
  $B usleep 100000
  i=$((i + 1))
done
$B sleep 1
for d in /sys/bus/usb/devices/[0-9]-*; do
  [ -e $d/idVendor ] || continue
  echo "device $($B basename $d) $($B cat $d/idVendor):$($B cat $d/idProduct) speed $($B cat $d/speed 2>/dev/null) product $($B cat $d/product 2>/dev/null)"
done
$B grep -e xhci_hcd -e xhci-hcd /proc/interrupts | while read -r num count kind rest; do
  echo "irq $kind $rest"
  [ "$count" -gt 0 ] && echo "xhci-interrupts-taken"
done
echo xhci-qemu-done
