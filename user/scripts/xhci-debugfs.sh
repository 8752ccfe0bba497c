#!/bin/sh
# The xHCI debugfs tree of QEMU's controller with a keyboard and a
# full-speed hub: registers, the command ring's TRBs, the ports, the slots.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t debugfs debugfs /sys/kernel/debug
i=0
while [ ! -e /sys/bus/usb/devices/1-2.1/idVendor ] && [ $i -lt 100 ]; do $B usleep 100000; i=$((i + 1)); done
$B sleep 1
D=/sys/kernel/debug/usb/xhci/0000:00:04.0
$B ls $D | while read -r f; do echo "entry $f"; done
$B grep -e CAPLENGTH -e HCSPARAMS1 $D/reg-cap
$B grep USBCMD $D/reg-op
echo "command-trbs $($B wc -l <$D/command-ring/trbs) links $($B grep -c LINK $D/command-ring/trbs)"
$B grep -m1 "Enable Slot" $D/command-ring/trbs | $B sed 's/^0x[0-9a-f]*: /first-command /'
for p in $D/ports/port*; do echo "$($B basename $p) $($B cat $p/portsc)"; done
for s in $D/devices/*; do
  echo "slot $($B basename $s) $($B cat $s/name) $($B cut -d' ' -f2- $s/slot-context)"
  $B ls $s | $B grep '^ep[0-9]' | while read -r e; do echo "slot $($B basename $s) ring $e"; done
done
echo xhci-debugfs-done
