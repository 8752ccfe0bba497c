#!/bin/sh
# /sys/firmware/acpi on pc with two test SSDTs: the table files (numbered
# SSDTs, a plain DSDT, the second SSDT's bytes), GPE 1's counter before
# and after QEMU's monitor adds a PCI function (hot-plug through _E01), a
# refused "disable" of a disabled GPE, the "sci" reset, GPE 2 masked by
# "acpi_mask_gpe=", a hot-plug profile's "enabled", the interpreter's
# version parameter, "genl" listing the "acpi_event" family with its
# group; first the sysfs objects of ACPI data subnodes.
B=/bin/busybox
$B mkdir -p /sys
$B mount -t sysfs sysfs /sys
# The data subnodes of the second SSDT's devices: those read from a
# namespace object show its path, inline ones none.
A=/sys/bus/acpi/devices
for n in PRP0001:00/port@0 PRP0001:00/port@0/endpoint@0 PRP0001:00/nod0 NOLV0010:00/prt0/ept0 NOLV0015:00/twin; do
  if [ -e $A/$n/path ]; then
    echo "datanode $n $($B cat $A/$n/path 2>/dev/null || echo none)"
  else
    echo "datanode $n missing"
  fi
done
T=/sys/firmware/acpi/tables
echo "tables: $($B ls $T | $B tr '\n' ' ')"
echo "ssdt2 $($B md5sum $T/SSDT2 | $B cut -d' ' -f1) $($B stat -c %a $T/SSDT2)"
echo "dsdt-sig $($B head -c 4 $T/DSDT)"
echo "profile $($B cat /sys/firmware/acpi/pm_profile) force $($B cat /sys/firmware/acpi/hotplug/force_remove)"
echo "force-bytes $($B wc -c < /sys/firmware/acpi/hotplug/force_remove)"
echo "hotplug: $($B ls /sys/firmware/acpi/hotplug | $B tr '\n' ' ')"
I=/sys/firmware/acpi/interrupts
echo "before [$($B cat $I/gpe01)]"
echo add-now
n=0
while [ $n -lt 50 ] && [ "$($B cat $I/gpe01 | $B awk '{print $1}')" = 0 ]; do $B sleep 0.2; n=$((n + 1)); done
echo "after [$($B cat $I/gpe01)]"
echo disable > $I/gpe01
echo "disable-1 $?"
echo disable > $I/gpe01
echo "disable-2 $?"
echo "disabled [$($B cat $I/gpe01)]"
echo enable > $I/gpe01
echo "enable $?"
echo 0 > $I/sci
echo "sci [$($B cat $I/sci)]"
echo "gpe02 [$($B cat $I/gpe02)]"
P=/sys/firmware/acpi/hotplug/pci_root/enabled
echo 2 > $P
echo "enabled-2 $? $($B cat $P)"
echo 0 > $P
echo "enabled-0 $? $($B cat $P)"
echo 1 > $P
echo "version $($B cat /sys/module/acpi/parameters/acpica_version)"
echo "names $($B ls $I | $B grep -c .) $($B ls $I | $B grep -c '^gpe[0-9A-F][0-9A-F]$')"
/usr/sbin/genl ctrl list | $B grep -A 3 "acpi_event"
echo acpi-firmware-done
