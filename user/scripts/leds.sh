#!/bin/sh
# The test build's LEDs (leds_test.triggers=kbd-capslock,netdev): the
# Caps Lock LED lights once the monitor pressed the key; the netdev LED
# watches lo with "link" and "rx" and flashes off under ping.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
K=/sys/class/leds/test:kbd-capslock
N=/sys/class/leds/test:netdev
echo "caps $($B cat $K/brightness)"
$B ip link set lo up
echo lo > $N/device_name
echo 1 > $N/link
echo 1 > $N/rx
echo 100 > $N/interval
echo 4 > $N/interval
echo 10001 > $N/interval
echo "netdev $($B cat $N/device_name) $($B cat $N/interval) $($B cat $N/brightness)"
before=$($B cat $N/changes)
$B ping -c 10 -i 0.3 127.0.0.1 >/dev/null
after=$($B cat $N/changes)
[ $((after - before)) -ge 6 ] && echo "netdev flashes ok"
echo "netdev-end $($B cat $N/brightness)"
echo "leds: ready"
i=0; while [ "$($B cat $K/brightness)" != 255 ] && [ $i -lt 50 ]; do $B sleep 0.2; i=$((i+1)); done
echo "caps $($B cat $K/brightness) changes $($B cat $K/changes)"
echo "leds-done"
$B poweroff -f
