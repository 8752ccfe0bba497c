#!/bin/sh
# Debian's stress-ng fanotify stressor with verification on tmpfs: it marks
# every mount that /etc/mtab lists (Debian's link to /proc/self/mounts;
# without it the stressor knows only "/", another filesystem than the /tmp
# it works in) and reports the events of each kind it read.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /tmp /etc
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
ln -s ../proc/self/mounts /etc/mtab
cd /tmp || exit 1
stress-ng --fanotify 1 --fanotify-ops 200 -t 60 --verify --metrics-brief --temp-path /tmp 2>&1
echo "fanotify-stress exit $?"
