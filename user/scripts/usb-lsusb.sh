#!/bin/sh
# Debian's usbutils on the USB device files: lsusb's list, tree and verbose
# descriptors (strings and status read through the node), usb-devices,
# usbreset on the stick, and usbhid-dump on QEMU's keyboard (its driver
# detached and attached again; a key pressed by the runner while streaming)
# and, when named, its tablet (a button clicked by the runner).
# Arguments: the stick's, the keyboard's and the tablet's sysfs names
# (1-2, 1-1 and none by default).
B=/bin/busybox
STICK=${1:-1-2} KBD=${2:-1-1} TABLET=$3
# libusb refuses kernels numbered below 2.6.32: the programs see a 2.6 release.
S="/bin/timeout 15 /usr/bin/setarch i386 --uname-2.6"
$B mkdir -p /proc /sys /dev
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /dev
for i in 1 2 3 4 5 6 7 8 9 10; do
  ok=1
  for d in $STICK $KBD $TABLET; do
    [ -e /sys/bus/usb/devices/$d/idVendor ] || ok=
  done
  [ -n "$ok" ] && break
  $B sleep 1
done
# usbhid-dump's address of a device (bus:number); QEMU's keyboard and
# tablet share their ids.
addr() { echo "$($B cat /sys/bus/usb/devices/$1/busnum):$($B cat /sys/bus/usb/devices/$1/devnum)"; }
# The nodes from the devices' uevent names (DEVNAME=bus/usb/BBB/DDD).
$B mdev -s
echo "node $($B ls /dev/bus/usb/001)"
$S /usr/bin/lsusb | $B sed 's/^/lsusb: /'
$S /usr/bin/lsusb -t | $B sed 's/^/tree: /'
$S /usr/bin/lsusb -v -d 46f4:0001 2>&1 | $B sed 's/^/verbose: /'
/bin/timeout 15 /usr/bin/usb-devices 2>/dev/null | $B sed 's/^/devices: /'
$S /usr/bin/usbreset 46f4:0001 2>&1 | $B sed 's/^/usbreset: /'
$S /usr/bin/usbhid-dump -a $(addr $KBD) -ed 2>&1 | $B sed 's/^/hid-desc: /'
echo "driver-after $($B basename $($B readlink /sys/bus/usb/devices/$KBD:1.0/driver))"
echo "usbhid: press now"
$S /usr/bin/usbhid-dump -a $(addr $KBD) -es -t 3000 2>&1 | $B sed 's/^/hid-stream: /'
if [ -n "$TABLET" ]; then
  $S /usr/bin/usbhid-dump -a $(addr $TABLET) -ed 2>&1 | $B sed 's/^/tablet-desc: /'
  # QEMU routes buttons to the pointer that was polled last: the click
  # waits until the stream has started.
  $S /usr/bin/usbhid-dump -a $(addr $TABLET) -es -t 3000 >/tablet-stream 2>&1 &
  i=0
  while ! $B grep -q "Starting dumping" /tablet-stream 2>/dev/null && [ $i -lt 100 ]; do
    $B usleep 100000
    i=$((i + 1))
  done
  $B sleep 1
  echo "usbhid: click now"
  wait
  $B sed 's/^/tablet-stream: /' /tablet-stream
fi
echo usb-lsusb-done
