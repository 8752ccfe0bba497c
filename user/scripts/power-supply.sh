#!/bin/sh
# The test build's battery BAT0 and mains test_ac (test_power.enable=1):
# their files and uevent text, Debian's acpi, change uevents, the LED that
# follows BAT0-charging, the battery's thermal zone and cooling device.
B=/bin/busybox
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
P=/sys/class/power_supply
M=/sys/module/test_power/parameters
L=/sys/class/leds/test:BAT0-charging
echo "supplies $($B ls $P | $B tr '\n' ' ')"
echo "bat $($B cat $P/BAT0/type $P/BAT0/status $P/BAT0/capacity $P/BAT0/model_name | $B tr '\n' ' ')"
echo "ac $($B cat $P/test_ac/type $P/test_ac/online | $B tr '\n' ' ')"
$B grep -q '^POWER_SUPPLY_STATUS=Discharging$' $P/BAT0/uevent && echo "uevent-file ok"
echo "modes $($B stat -c %a $P/BAT0/status $P/BAT0/charge_control_limit | $B tr '\n' ' ')"
/usr/bin/acpi -b -a -t
echo "led $($B cat $L/brightness)"
# Change uevents as they go out on the netlink socket.  The listener writes
# them to a file, and each is printed from there once it has come, so the
# console keeps this script's order whatever the listener's pace.
. /t/netlink-listener.sh
: > /tmp/ev
$B uevent $B sh -c 'echo "ev $ACTION $POWER_SUPPLY_NAME $POWER_SUPPLY_STATUS $POWER_SUPPLY_ONLINE" >> /tmp/ev' &
ev=$!
listener_joined 15
# ev_seen LINE: waits (3 minutes at the most) until the listener wrote LINE,
# then prints it.
ev_seen() {
  i=0; while ! $B grep -qxF "$1" /tmp/ev && [ $i -lt 900 ]; do $B sleep 0.2; i=$((i+1)); done
  $B grep -m 1 -xF "$1" /tmp/ev
}
echo 1 > $M/battery_status
ev_seen "ev change BAT0 Charging "
i=0; while [ "$($B cat $L/brightness)" != 255 ] && [ $i -lt 900 ]; do $B sleep 0.2; i=$((i+1)); done
echo "led $($B cat $L/brightness) changes $($B cat $L/changes)"
echo 0 > $M/ac_online
ev_seen "ev change test_ac  0"
/usr/bin/acpi -b -a
for z in /sys/class/thermal/thermal_zone*; do
  [ "$($B cat $z/type)" = BAT0 ] && echo "zone $($B cat $z/temp)"
done
for c in /sys/class/thermal/cooling_device*; do
  if [ "$($B cat $c/type)" = BAT0 ]; then
    echo 2 > $c/cur_state
    echo "cooling $($B cat $c/max_state) $($B cat $c/cur_state) $($B cat $P/BAT0/charge_control_limit)"
  fi
done
$B kill $ev
echo "power-supply-done"
$B poweroff -f
