#!/bin/sh
# SysRq from /proc/sysrq-trigger and the keyboard: the trigger ignores the
# enable mask, the keyboard obeys it, and an unknown key prints the help.
mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "trigger-mode=$(stat -c %a /proc/sysrq-trigger)"
echo 0 > /proc/sys/kernel/sysrq
echo t > /proc/sysrq-trigger
echo 16 > /proc/sys/kernel/sysrq
echo "mask=$(cat /proc/sys/kernel/sysrq)"
echo "sysrq: ready"
sleep 2
echo "sysrq: ready"
sleep 2
echo 1 > /proc/sys/kernel/sysrq
echo "sysrq: ready"
sleep 2
echo sysrq-done
