#!/bin/sh
# A keyboard plugged into QEMU's xHCI controller after start-up is found
# through a port status event and enumerated; one on port 2 taken away is
# disconnected (its slot disabled).  Then a SuperSpeed stick is plugged
# into port 3 and taken away again, as many times as the argument says
# (more than the controller's 64 slots): each time it is enumerated on the
# USB 3 root hub, and once taken away it leaves sysfs, and a reader that
# kept its device file open gets -19 ("No such device").
# Every "plug-ready" line lets the runner run its next monitor command.
B=/bin/busybox
CYCLES=${1:-0}
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
# Waits (at most 10 s) until the file $1 exists, or with "!" first until it is gone.
wait_for() {
  i=0
  if [ "$1" = "!" ]; then
    while [ -e "$2" ] && [ $i -lt 100 ]; do $B usleep 100000; i=$((i + 1)); done
    [ ! -e "$2" ]
  else
    while [ ! -e "$1" ] && [ $i -lt 100 ]; do $B usleep 100000; i=$((i + 1)); done
    [ -e "$1" ]
  fi
}
$B sleep 1
[ -e /sys/bus/usb/devices/1-1 ] || echo "port-empty"
echo "plug-ready"
d=/sys/bus/usb/devices/1-1
wait_for $d/idVendor && echo "plugged $($B cat $d/idVendor):$($B cat $d/idProduct) $($B cat $d/product)"
echo "plug-ready"
wait_for ! /sys/bus/usb/devices/1-2 && echo "unplugged 1-2"
s=/sys/bus/usb/devices/2-3
n=0 seen=0 gone=0 enodev=0
while [ $n -lt $CYCLES ]; do
  n=$((n + 1))
  echo "plug-ready"
  if ! wait_for $s/idVendor; then
    echo "stick missing in cycle $n"
    break
  fi
  [ "$($B cat $s/speed)" = 5000 ] && seen=$((seen + 1))
  dev=$($B cat $s/dev)
  $B mknod /dev/stick c ${dev%:*} ${dev#*:}
  exec 3</dev/stick
  $B dd bs=18 count=1 <&3 of=/dev/null 2>/dev/null || echo "stick unreadable in cycle $n"
  echo "plug-ready"
  if wait_for ! $s; then
    gone=$((gone + 1))
  else
    echo "stick stays in cycle $n"
  fi
  $B dd bs=18 count=1 <&3 of=/dev/null 2>/tmp/err
  $B grep -q "No such device" /tmp/err && enodev=$((enodev + 1))
  exec 3<&-
  $B rm -f /dev/stick
  [ $gone = $n ] || break
done
echo "stick cycles $n seen $seen gone $gone enodev $enodev"
echo xhci-hotplug-done
