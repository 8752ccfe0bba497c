#!/bin/sh
# The test build's LEDs (leds_test.triggers=kbd-capslock,netdev) and GPIO
# LEDs (leds_test.gpio=kbd-capslock,netdev,timer,heartbeat on the test
# GPIO chip's lines 0-3): the netdev LEDs watch lo with "link" and "rx" and
# flash off under ping; the timer and heartbeat lines keep changing; the
# Caps Lock LEDs light once the monitor pressed the key.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
K=/sys/class/leds/test:kbd-capslock
N=/sys/class/leds/test:netdev
G=/sys/class/leds/gpio:netdev
# changes N: the change count of GPIO line N (0-3).
changes() { $B cat /sys/module/leds_test/parameters/gpio_lines | $B cut -d' ' -f$(($1+1)) | $B cut -d: -f2; }
level() { $B cat /sys/module/leds_test/parameters/gpio_lines | $B cut -d' ' -f$(($1+1)) | $B cut -d: -f1; }
echo "caps $($B cat $K/brightness) gpio $($B cat /sys/class/leds/gpio:kbd-capslock/brightness) line $(level 0)"
$B ip link set lo up
for l in $N $G; do
  echo lo > $l/device_name
  echo 1 > $l/link
  echo 1 > $l/rx
  echo 100 > $l/interval
  echo 4 > $l/interval
  echo 10001 > $l/interval
done
echo "netdev $($B cat $N/device_name) $($B cat $N/interval) $($B cat $N/brightness) gpio $($B cat $G/brightness) line $(level 1)"
before=$($B cat $N/changes)
gbefore=$(changes 1)
tbefore=$(changes 2)
hbefore=$(changes 3)
$B ping -c 10 -i 0.3 127.0.0.1 >/dev/null
after=$($B cat $N/changes)
[ $((after - before)) -ge 6 ] && echo "netdev flashes ok"
[ $(($(changes 1) - gbefore)) -ge 6 ] && echo "gpio netdev flashes ok"
[ $(($(changes 2) - tbefore)) -ge 4 ] && echo "gpio timer ok"
[ $(($(changes 3) - hbefore)) -ge 8 ] && echo "gpio heartbeat ok"
# Once lo is quiet (the last reply's flash is over) both stay lit.
$B sleep 1
echo "netdev-end $($B cat $N/brightness) gpio $($B cat $G/brightness)"
echo "leds: ready"
i=0; while [ "$($B cat $K/brightness)" != 255 ] && [ $i -lt 50 ]; do $B sleep 0.2; i=$((i+1)); done
echo "caps $($B cat $K/brightness) changes $($B cat $K/changes) gpio $($B cat /sys/class/leds/gpio:kbd-capslock/brightness) line $(level 0)"
echo "leds-done"
$B poweroff -f
