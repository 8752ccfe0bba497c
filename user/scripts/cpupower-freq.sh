#!/bin/sh
# Debian's cpupower against the test frequency driver: frequency-info names
# the driver, the governors, the hardware limits and the table's
# frequencies; frequency-set -g performance switches the governor, which
# takes the policy to the top frequency.
B=/bin/busybox
C=/usr/bin/cpupower
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
p=/sys/devices/system/cpu/cpufreq/policy0
$C frequency-info
echo "frequency-info $?"
$C frequency-set -g performance
echo "frequency-set $?"
echo "governor $($B cat $p/scaling_governor) $($B cat $p/scaling_cur_freq)"
$C frequency-info -p
echo cpupower-freq done
