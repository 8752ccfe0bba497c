#!/bin/sh
# Debugfs from busybox: the mount options on the root, their display, and
# the files the kernel publishes at start-up.
mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
if ! mount -t debugfs -o mode=755,uid=1000 debugfs /sys/kernel/debug; then
  echo "debugfs-mount-refused"
  head -n 1 /sys/kernel/debug/sleep_time
echo debugfs-done
  exit 0
fi
echo "root=$(stat -c '%a %u' /sys/kernel/debug)"
grep debugfs /proc/mounts
echo "fault_around_bytes=$(cat /sys/kernel/debug/fault_around_bytes)"
echo 5000 > /sys/kernel/debug/fault_around_bytes
echo "fault_around_bytes=$(cat /sys/kernel/debug/fault_around_bytes)"
echo 4198400 > /sys/kernel/debug/fault_around_bytes || echo "too-large-refused"
ls /sys/kernel/debug/devices_deferred && echo "deferred-lines=$(wc -l < /sys/kernel/debug/devices_deferred)"
head -n 1 /sys/kernel/debug/sleep_time
echo debugfs-done
