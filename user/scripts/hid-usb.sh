#!/bin/sh
# QEMU's USB keyboard, tablet and mouse on the "hid" bus: unbound with their
# modalias until the fixture module's driver (no probe of its own) binds
# them through hidraw; its "new_id" refuses two numbers; then the hidraw
# program reads the keyboard.
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
# The hub driver enumerates the three devices after start-up.
n=0
while [ $n -lt 100 ]; do
  set -- /sys/bus/hid/devices/*
  [ $# -ge 3 ] && [ -e "$3" ] && break
  sleep 0.1
  n=$((n + 1))
done
for d in /sys/bus/hid/devices/*; do
  if [ -e $d/driver ]; then b=bound; else b=unbound; fi
  echo "hid $(cat $d/modalias) $b"
done
insmod /lib/hid_raw_fixture.ko || echo insmod-failed
echo "3 0627" > /sys/bus/hid/drivers/hid_raw_fixture/new_id 2>/dev/null || echo "new_id two numbers refused"
for d in /sys/bus/hid/devices/*; do
  echo "bound $(basename $(readlink $d/driver)) $(ls $d/hidraw)"
done
cat /sys/bus/hid/devices/*/uevent | grep HID_NAME | sort
exec /t/hidraw_peer
