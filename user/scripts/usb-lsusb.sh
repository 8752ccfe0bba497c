#!/bin/sh
# Debian's usbutils on the USB device files: lsusb's list, tree and verbose
# descriptors (strings and status read through the node), usb-devices,
# usbreset on the stick, and usbhid-dump on QEMU's keyboard (its driver
# detached and attached again; a key pressed by the runner while streaming)
# and, when named, its tablet (a button clicked by the runner).
# Arguments: the stick's, the keyboard's and the tablet's sysfs names
# (1-2, 1-1 and none by default).
# No program runs under a time limit and no wait counts the guest's clock,
# which follows the host's: a loaded host stretches usb-devices (a shell
# script forking for each sysfs file) past any such limit, and the signal
# that ends it prints the shell's "Terminated".  Each wait lasts until what
# it waits for came or its program has ended; the runner's limit, counted in
# QEMU's processor time, ends a run that hangs.  A report stream stops once
# its press and release came, so the runner's key or click may come as
# late as the host lets it.
B=/bin/busybox
STICK=${1:-1-2} KBD=${2:-1-1} TABLET=$3
# libusb refuses kernels numbered below 2.6.32: the programs see a 2.6 release.
S="/usr/bin/setarch i386 --uname-2.6"
$B mkdir -p /proc /sys /dev
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /dev
# Enumeration: every named device has its sysfs entry.
while :; do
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
/usr/bin/usb-devices 2>/dev/null | $B sed 's/^/devices: /'
$S /usr/bin/usbreset 46f4:0001 2>&1 | $B sed 's/^/usbreset: /'
$S /usr/bin/usbhid-dump -a $(addr $KBD) -ed 2>&1 | $B sed 's/^/hid-desc: /'
echo "driver-after $($B basename $($B readlink /sys/bus/usb/devices/$KBD:1.0/driver))"
# stream ADDR FILE READY: usbhid-dump streams ADDR's reports into FILE;
# once it has started (QEMU routes keys and buttons to the device polled
# last) READY is printed for the runner, and the stream is stopped once
# two reports (the press and the release) are in.  A usbhid-dump that ends
# by itself (an error) ends both waits, and FILE shows why.
stream() {
  $S /usr/bin/usbhid-dump -a $1 -es -t 0 >$2 2>&1 &
  pid=$!
  while ! $B grep -q "Starting dumping" $2 2>/dev/null && kill -0 $pid 2>/dev/null; do
    $B usleep 100000
  done
  $B sleep 1
  echo "$3"
  while [ "$($B grep -c ':STREAM ' $2)" -lt 2 ] && kill -0 $pid 2>/dev/null; do
    $B usleep 100000
  done
  # The stop is asked for: the shell's note of the signal is not shown.
  kill -TERM $pid 2>/dev/null
  wait $pid 2>/dev/null
}
stream $(addr $KBD) /hid-stream "usbhid: press now"
$B sed 's/^/hid-stream: /' /hid-stream
if [ -n "$TABLET" ]; then
  $S /usr/bin/usbhid-dump -a $(addr $TABLET) -ed 2>&1 | $B sed 's/^/tablet-desc: /'
  stream $(addr $TABLET) /tablet-stream "usbhid: click now"
  $B sed 's/^/tablet-stream: /' /tablet-stream
fi
echo usb-lsusb-done
