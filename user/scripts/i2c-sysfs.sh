#!/bin/sh
# Clients made and deleted through the files of the test build's model
# adapter (i2c_test.enable=1).
mkdir -p /sys
mount -t sysfs sysfs /sys
a=
for d in /sys/bus/i2c/devices/i2c-*; do
  [ "$(cat $d/name)" = "i2c-test model" ] && a=$d
done
n=${a##*/i2c-}
echo "adapter $n"
echo "modes $(stat -c %a $a/name) $(stat -c %a $a/new_device) $(stat -c %a $a/delete_device)"
echo "kt-chip 0x50" > $a/new_device
c=/sys/bus/i2c/devices/$n-0050
echo "client $(cat $c/name) $(cat $c/modalias) driver $(basename $(readlink $c/driver))"
echo "kt-chip 0x50" > $a/new_device || echo "second new_device refused"
echo "kt-chip 0x4c extra" > $a/new_device || echo "extra parameters refused"
echo "kt-chip 0x4c" > $a/new_device
ls /sys/bus/i2c/devices | grep -c "^$n-00" | sed 's/^/clients /'
echo "0x51" > $a/delete_device || echo "delete of 0x51 refused"
echo "0x50" > $a/delete_device
[ -e $c ] || echo "client 0x50 gone"
echo "0x4c" > $a/delete_device
ls /sys/bus/i2c/devices | grep -c "^$n-00" | sed 's/^/clients /'
echo i2c-sysfs-done
