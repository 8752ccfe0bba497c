#!/bin/sh
# /proc from busybox's shell: /proc, /sys and a tmpfs mounted, then ps, ls,
# readlink, cat and echo through pipes, each result printed for the boot
# check to match.
mkdir -p /proc /sys /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
echo "exe=$(readlink /proc/self/exe)"
echo "stat-fields=$(cat /proc/self/stat | wc -w)"
echo "init=$(ps -o pid,args | grep '^ *1 ')"
ls -l /proc/self/fd/ > /tmp/fds
# Descriptors 0 and 2 are the console (1 is the file).
echo "fd-console=$(grep -c -- '-> /dev/console' /tmp/fds)"
echo "status-name=$(grep Name /proc/self/status | wc -l)"
echo procfs-done
