#!/bin/sh
# Debian's stress-ng CPU stressor with its performance-event report: the
# software and clock events it opens on its workers count across their
# switches, forks and exits.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
cd /tmp || exit 1
ls /sys/bus/event_source/devices
cat /sys/bus/event_source/devices/software/type
stress-ng --cpu 1 --perf -t 3 --temp-path /tmp 2>&1
echo "perf-stress exit $?"
