#!/bin/sh
# GPIO lines from busybox, over the test build's loopback chip
# (gpio_test.enable=1: 32 lines at 480, line 5 held by the kernel).
mkdir -p /sys
mount -t sysfs sysfs /sys
mount -t debugfs debugfs /sys/kernel/debug
g=/sys/class/gpio
echo "== class $(stat -c %a $g/export) $(stat -c %a $g/unexport)"
echo "== chip $(cat $g/gpiochip480/base) $(cat $g/gpiochip480/label) $(cat $g/gpiochip480/ngpio)"
echo 485 > $g/export || echo "export 485 refused"
echo 482 > $g/export && echo "export 482 ok"
echo "== direction $(cat $g/gpio482/direction) $(stat -c %a $g/gpio482/value)"
echo high > $g/gpio482/direction
echo 483 > $g/export
echo "== loopback $(cat $g/gpio482/value) $(cat $g/gpio483/value)"
echo 0 > $g/gpio482/value
echo 1 > $g/gpio483/active_low
echo "== loopback $(cat $g/gpio482/value) $(cat $g/gpio483/value)"
echo 1 > $g/gpio483/value || echo "value of an input refused"
grep -E "gpio-48[235] " /sys/kernel/debug/gpio
echo 482 > $g/unexport
echo 483 > $g/unexport
ls $g
echo gpio-done
