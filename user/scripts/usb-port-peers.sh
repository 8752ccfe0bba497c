#!/bin/sh
# The port peers of QEMU's xHCI (USB 2 bus 1, SuperSpeed bus 2) with the
# locations of the USB test SSDT: equal locations pair ports whatever
# their numbers, a port without one pairs by number with one without, a
# location already taken leaves the port alone, and the failed pairings
# warned about once.
B=/bin/busybox
$B mkdir -p /sys /proc
$B mount -t sysfs sysfs /sys
$B mount -t proc proc /proc
D=/sys/bus/usb/devices
# Ports are children of their root hub's interface.
port() { n=${1%%-*}; n=${n#usb}; echo $D/usb$n/$n-0:1.0/$1; }
i=0
while [ ! -e $(port usb2-port4) ] && [ $i -lt 100 ]; do $B usleep 100000; i=$((i + 1)); done
for p in usb1-port1 usb1-port2 usb1-port3 usb1-port4 usb2-port1 usb2-port2 usb2-port3 usb2-port4; do
  d=$(port $p)
  if [ -e $d/peer ]; then peer=$($B basename $($B readlink $d/peer)); else peer=none; fi
  echo "$p $($B cat $d/location) peer $peer"
done
echo "unreliable warnings $($B dmesg | $B grep -c 'port power management may be unreliable')"
echo usb-port-peers-done
