#!/bin/sh
# The VT tools of busybox: chvt switches, openvt runs a command on a free
# VT and switches there, deallocvt releases VTs that are not busy.
mkdir -p /sys
mount -t sysfs sysfs /sys
for n in 0 1 2 3; do busybox mknod /dev/tty$n c 4 $n; done
busybox mknod /dev/ttyS0 c 4 64
active() { echo "active=$(cat /sys/class/tty/tty0/active)"; }
busybox chvt 2 && active
busybox openvt -c 3 -s -- /bin/sh -c 'echo "child-on=$(busybox tty)" > /dev/ttyS0'
echo "openvt=$?"
sleep 1
active
busybox chvt 1 && active
busybox deallocvt 1 || echo "deallocvt-foreground-refused"
busybox deallocvt 3 && echo "deallocvt-3=$?"
busybox deallocvt && echo "deallocvt-all=$?"
echo vt-tools-done
