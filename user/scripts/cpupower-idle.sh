#!/bin/sh
# Debian's cpupower against the test build's idle driver: idle-info lists
# the driver, the "ladder" governor and the three states; idle-set -d 2
# disables the state that stops the local timer, idle-set -e 2 enables it
# again; the idle loop has entered the states (their usage counts).
B=/bin/busybox
C=/usr/bin/cpupower
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
S=/sys/devices/system/cpu/cpu0/cpuidle
$C idle-info
echo "idle-info $?"
$B sleep 1
echo "usage1 $($B cat $S/state1/usage) usage2 $($B cat $S/state2/usage)"
$C idle-set -d 2
echo "idle-set-d $?"
echo "disable2 $($B cat $S/state2/disable)"
$C idle-info
$C idle-set -e 2
echo "idle-set-e $?"
echo "disable2 $($B cat $S/state2/disable)"
echo "governors $($B cat /sys/devices/system/cpu/cpuidle/available_governors)"
echo cpupower-idle done
