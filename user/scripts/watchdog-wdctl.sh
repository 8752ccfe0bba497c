#!/bin/sh
# Debian's wdctl on the test build's watchdog (watchdog_test.enable=1):
# the device, its identity, timeout and flags, and -s 7 read back; wdctl's
# own close stops it again with the magic 'V', so the machine lives past
# the timeout.
B=/bin/busybox
$B mkdir -p /proc /sys /dev
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mknod /dev/watchdog c 10 130
$B mknod /dev/watchdog0 c $($B cut -d: -f1 /sys/class/watchdog/watchdog0/dev) 0
/usr/bin/wdctl /dev/watchdog0
echo wdctl-status $?
/usr/bin/wdctl -s 7 /dev/watchdog0
/usr/bin/wdctl /dev/watchdog0
$B sleep 12
echo alive after the timeout
