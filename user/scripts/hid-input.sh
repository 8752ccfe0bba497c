#!/bin/sh
# QEMU's USB keyboard, tablet and mouse bound at boot by the test-build HID
# driver ("hid_qemu.bind=1"): their input devices in /proc/bus/input with
# the console's handlers, hiddev only on the keyboard (forced there; the
# mouse and tablet are input applications), its node made by mdev, keys
# pressed by the runner read as a line from tty1 and traced in the
# keyboard's debug "events" (its "rdesc" too), then the hiddev program.
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
# The hub driver enumerates the three devices after start-up.
n=0
while [ $n -lt 100 ] && [ "$(grep -c '^N: Name="QEMU' /proc/bus/input/devices)" -lt 3 ]; do
  sleep 0.1
  n=$((n + 1))
done
# Names in order (the devices register in any order), then the keyboard's handlers.
grep '^N: Name="QEMU' /proc/bus/input/devices | sort
echo "keyboard $(grep -A 5 '^N: Name="QEMU QEMU USB Keyboard"' /proc/bus/input/devices | grep '^H:')"
echo "usbmisc: $(ls /sys/class/usbmisc | tr '\n' ' ')"
mdev -s
echo "dev/usb: $(ls /dev/usb | tr '\n' ' ')"
# The keyboard's debug files: the first line of its descriptor, and the
# trace of the reports its keys send.
mkdir -p /sys/kernel/debug
mount -t debugfs debugfs /sys/kernel/debug
for d in /sys/bus/hid/devices/*; do
  grep -q '^HID_NAME=QEMU QEMU USB Keyboard$' $d/uevent && k=${d##*/}
done
echo "rdesc $(head -n 1 /sys/kernel/debug/hid/$k/rdesc)"
cat /sys/kernel/debug/hid/$k/events > /kbd-events &
trace=$!
# Both readers are in place before the keys come.
n=0
while [ $n -lt 50 ] && [ ! -e /proc/$trace/fd/3 ]; do sleep 0.1; n=$((n + 1)); done
[ -e /dev/tty1 ] || mknod /dev/tty1 c 4 1
exec 3< /dev/tty1
echo "tty1: press now"
read -r line <&3
exec 3<&-
echo "tty1 line [$line]"
sleep 0.2
kill $trace
grep -A 9 -m 1 '^report (size 8) (unnumbered) =  00 00 0b' /kbd-events | grep -v '= 0$'
exec /t/hiddev_peer
