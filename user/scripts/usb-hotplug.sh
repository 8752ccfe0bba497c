#!/bin/sh
# A keyboard taken away through QEMU's monitor (EHCI or OHCI): its device
# and interface leave sysfs and the "usbhid" driver's directory, the unbind
# and remove uevents come, and a second keyboard added on another port is
# enumerated and bound.  Run as the uevent helper, the script logs the
# event instead.
B=/bin/busybox
if [ -n "$ACTION" ]; then
  echo "$ACTION $DEVPATH" >> /uevents
  exit 0
fi
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
D=/sys/bus/usb/devices
U=/sys/bus/usb/drivers/usbhid
wait_for() {  # wait_for -e|! PATH: up to 3 minutes for PATH to appear or go
  i=0
  while [ $i -lt 1800 ]; do
    if [ "$1" = -e ]; then [ -e "$2" ] && return 0; else [ -e "$2" ] || return 0; fi
    $B usleep 100000
    i=$((i + 1))
  done
  return 1
}
wait_for -e $D/1-2:1.0/driver
echo "bound 1-2:1.0 $($B basename $($B readlink $D/1-2:1.0/driver))"
[ -e $U/1-2:1.0 ] && echo "listed 1-2:1.0"
echo /t/usb-hotplug.sh > /sys/kernel/uevent_helper
echo "unplug-ready"
wait_for ! $D/1-2 && echo "gone 1-2"
[ -e $U/1-2:1.0 ] || echo "unlisted 1-2:1.0"
wait_for -e $D/1-1:1.0/driver
echo "added 1-1 $($B cat $D/1-1/idVendor):$($B cat $D/1-1/idProduct) $($B basename $($B readlink $D/1-1:1.0/driver)) $($B cat $D/1-1/speed)"
# The events of the two devices and their interfaces, each waited for (up
# to 3 minutes) in the log: the helpers run side by side and may still be
# starting, so the log's order is not theirs.  The helper stays set until
# all have come.
for ev in "unbind 1-2:1.0" "remove 1-2:1.0" "unbind 1-2" "remove 1-2" "add 1-1" "add 1-1:1.0" "bind 1-1:1.0" "bind 1-1"; do
  i=0
  while ! $B grep -q "^${ev% *} /.*/${ev#* }\$" /uevents 2>/dev/null && [ $i -lt 1800 ]; do
    $B usleep 100000
    i=$((i + 1))
  done
  $B grep -q "^${ev% *} /.*/${ev#* }\$" /uevents 2>/dev/null && echo "uevent $ev"
done
echo > /sys/kernel/uevent_helper
echo usb-hotplug-done
