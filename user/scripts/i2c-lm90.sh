#!/bin/sh
# The modelled lm90 of the test build's hardware-monitoring bus
# (i2c_test.hwmon=1) through hwmon and lm-sensors: detection bound it, a
# limit write reaches the chip, and a max6657 comes and goes through
# new_device and delete_device.
mkdir -p /sys
mount -t sysfs sysfs /sys
a=
for d in /sys/bus/i2c/devices/i2c-*; do
  [ "$(cat $d/name)" = "i2c-test hwmon" ] && a=$d
done
n=${a##*/i2c-}
c=/sys/bus/i2c/devices/$n-004c
echo "client $(cat $c/name) driver $(basename $(readlink $c/driver))"
h=$(ls -d $c/hwmon/hwmon*)
echo "hwmon $(cat $h/name) $(cat $h/temp1_input) $(cat $h/temp2_input) $(cat $h/temp2_max) $(cat $h/update_interval)"
/usr/bin/sensors
echo 75000 > $h/temp2_max
echo "temp2_max $(cat $h/temp2_max)"
echo 90000 > $h/temp1_crit_hyst || echo "crit_hyst refused"
echo "temp1_crit_hyst $(cat $h/temp1_crit_hyst)"
echo "max6657 0x4d" > $a/new_device
d=/sys/bus/i2c/devices/$n-004d
echo "client $(cat $d/name) driver $(basename $(readlink $d/driver))"
/usr/bin/sensors max6657-*
echo "0x4d" > $a/delete_device
[ -e $d ] || echo "client 0x4d gone"
echo i2c-lm90-done
