#!/bin/sh
# The processor SSDT's AC adapter, fans, processor and thermal zone from
# user space, with Debian's acpid (netlink mode) and acpi_listen: the
# adapter's "online" file and the event line a Notify 0x80 gives; the
# zone's type, trips and cooling devices; past _AC0 the first fan turns
# on; the processor's idle states count; past _CRT the orderly power-off
# runs poweroff_cmd, which ends the machine.  The test build's
# /sys/module/acpi_proc_test/parameters/{ac,tmp} run the SSDT's methods.
B=/bin/busybox
$B mkdir -p /proc /sys /tmp /var/run /etc/acpi/events
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
P=/sys/module/acpi_proc_test/parameters
A=/sys/class/power_supply/ADP1
echo "ac $($B cat $A/type) $($B cat $A/online)"
/usr/sbin/acpid -n -c /etc/acpi/events -s /var/run/acpid.socket
i=0
while { [ ! -S /var/run/acpid.socket ] || [ ! -s /var/run/acpid.pid ]; } && [ $i -lt 300 ]; do $B sleep 0.1; i=$((i+1)); done
# The first event goes out once acpid has accepted acpi_listen (one more
# descriptor of acpid's): an event acpid reads before that reaches no client.
D=/proc/$($B cat /var/run/acpid.pid)/fd
n=$($B ls $D | $B wc -l)
/usr/bin/acpi_listen -c 2 -t 10 -s /var/run/acpid.socket > /tmp/events &
L=$!
i=0
while [ "$($B ls $D | $B wc -l)" -le $n ] && [ $i -lt 300 ]; do $B sleep 0.1; i=$((i+1)); done
echo 0 > $P/ac
$B sleep 0.5
echo "ac-off $($B cat $A/online)"
echo 1 > $P/ac
wait $L
$B cat /tmp/events
echo "ac-on $($B cat $A/online)"
Z=/sys/class/thermal/thermal_zone0
echo "zone $($B cat $Z/type) $($B cat $Z/temp)"
for t in 0 1 2 3 4 5; do echo "trip$t $($B cat $Z/trip_point_${t}_type) $($B cat $Z/trip_point_${t}_temp)"; done
for d in /sys/class/thermal/cooling_device*; do echo "cooling $($B cat $d/type) $($B cat $d/cur_state) $($B cat $d/max_state)"; done
F=/sys/bus/platform/devices/PNP0C0B:00/thermal_cooling/cur_state
echo $((2732 + 650)) > $P/tmp
i=0
while [ "$($B cat $F)" != 1 ] && [ $i -lt 50 ]; do $B sleep 0.1; i=$((i+1)); done
echo "fan0 $($B cat $F) at $($B cat $Z/temp)"
echo $((2732 + 300)) > $P/tmp
i=0
while [ "$($B cat $F)" != 0 ] && [ $i -lt 50 ]; do $B sleep 0.1; i=$((i+1)); done
echo "fan0 $($B cat $F) at $($B cat $Z/temp)"
S=/sys/devices/system/cpu/cpu0/cpuidle
echo "idle $($B cat /sys/devices/system/cpu/cpuidle/current_driver) $($B cat $S/state0/name) $($B cat $S/state1/name) $($B cat $S/state2/name)"
u1=$($B cat $S/state1/usage)
$B sleep 1
u2=$($B cat $S/state1/usage)
[ "$u2" -gt "$u1" ] && echo "C1 usage grows"
echo /bin/busybox poweroff -f > /proc/sys/kernel/poweroff_cmd
echo $((2732 + 1010)) > $P/tmp
$B sleep 20
echo still-up
