#!/bin/sh
# The test frequency driver under the ondemand governor: a busy loop takes
# it to the top frequency and idling brings it down; the statistics count
# the time; the performance governor pins the maximum.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
p=/sys/devices/system/cpu/cpufreq/policy0
echo "driver $($B cat $p/scaling_driver)"
echo "governor $($B cat $p/scaling_governor)"
echo "available $($B cat $p/scaling_available_frequencies)"
echo "governors $($B cat $p/scaling_available_governors)"
echo "limits $($B cat $p/cpuinfo_min_freq $p/cpuinfo_max_freq | $B tr '\n' ' ')"
echo "link $($B readlink /sys/devices/system/cpu/cpu0/cpufreq)"
echo "rate $($B cat /sys/devices/system/cpu/cpufreq/ondemand/sampling_rate)"
echo 19999 >/sys/devices/system/cpu/cpufreq/ondemand/sampling_rate 2>/dev/null || echo "rate-19999 refused"
# Busy in the background until the frequency reaches the top (or 10 s pass).
$B sh -c 'while :; do :; done' &
busy=$!
top=0
for i in $($B seq 1 100); do
  f=$($B cat $p/scaling_cur_freq)
  [ "$f" = 2400000 ] && { top=1; break; }
  $B usleep 100000
done
kill $busy
wait
echo "busy-top $top"
low=0
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  $B sleep 1
  f=$($B cat $p/scaling_cur_freq)
  [ "$f" = 800000 ] && { low=1; break; }
done
echo "idle-low $low"
$B cat $p/stats/time_in_state | $B sed 's/^/tis /'
echo "trans $($B cat $p/stats/total_trans)"
# The performance governor holds the top frequency, so no transition
# (ondemand answering this script's own load) lands after the reset.
echo performance >$p/scaling_governor
echo 1 >$p/stats/reset
echo "trans-after-reset $($B cat $p/stats/total_trans)"
echo "now $($B cat $p/scaling_governor) $($B cat $p/scaling_cur_freq)"
echo 1600000 >$p/scaling_max_freq
$B sleep 1
echo "capped $($B cat $p/scaling_max_freq) $($B cat $p/scaling_cur_freq)"
$B grep -m1 "cpu MHz" /proc/cpuinfo
echo cpufreq-done
