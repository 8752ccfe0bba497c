#!/bin/sh
# The pin-control listings from user space, over the test build's
# controller (pinctrl_test.enable=1) and its consumer.
mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t debugfs debugfs /sys/kernel/debug
d=/sys/kernel/debug/pinctrl
for f in pinctrl-devices pinctrl-maps pinctrl-handles; do
  echo "== $f $(stat -c %a $d/$f)"
  cat $d/$f
done
for f in pins pingroups gpio-ranges pinconf-pins pinconf-groups; do
  echo "== $f $(stat -c %a $d/pinctrl-test/$f)"
  cat $d/pinctrl-test/$f
done
echo pinctrl-done
