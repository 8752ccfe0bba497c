# Boot tests of drivers/thermal/ (included by tools/CMakeLists.txt; the
# functions are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The test build's zone ("thermal_test.zone=1"): as the type of ACPI's zones,
# "acpitz", Debian's i386 acpi shows the zone and its cooling device
# (boot.thermal_acpi), after the ACPI processor's cooling device "Processor"
# (no states: pc's processor has no T-states and no frequency driver).  As "test_zone" (boot.thermal_trips): the hwmon bridge
# shows its temperature and critical trip, also to lm-sensors' sensors; 70 °C written takes the device up
# to state 3 one step per passive delay and 50 °C back to 0; 90 °C logs the
# critical trip and powers the machine off through kernel.poweroff_cmd.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_ACPI}/usr/bin/acpi AND EXISTS ${NOLVO_LM_SENSORS}/usr/bin/sensors)
  nolvo_boot_suite(thermal_acpi NO_TEST
      FILES bin/busybox=${NOLVO_BUSYBOX} usr/bin/acpi=${NOLVO_ACPI}/usr/bin/acpi
          lib/ld-linux.so.2=${NOLVO_ACPI}/lib/i386-linux-gnu/ld-linux.so.2
          lib/i386-linux-gnu/libc.so.6=${NOLVO_ACPI}/lib/i386-linux-gnu/libc.so.6
          lib/i386-linux-gnu/libm.so.6=${NOLVO_ACPI}/lib/i386-linux-gnu/libm.so.6
          usr/bin/sensors=${NOLVO_LM_SENSORS}/usr/bin/sensors
          usr/lib/i386-linux-gnu/libsensors.so.5=${NOLVO_LM_SENSORS}/usr/lib/i386-linux-gnu/libsensors.so.5
          etc/sensors3.conf=${NOLVO_LM_SENSORS}/etc/sensors3.conf)
  set(th_wait "i=0\; while [ $($B cat $C) != $S ] && [ $i -lt 30 ]\; do $B sleep 0.5\; i=$((i+1))\; done")
  set(th_script "B=/bin/busybox\; $B mkdir -p /sys /proc\; $B mount -t sysfs sysfs /sys\; $B mount -t proc proc /proc\; T=/sys/module/thermal_test/parameters/temp\; for d in /sys/class/thermal/cooling_device*\; do [ $($B cat $d/type) = test_cooling ] \&\& C=$d/cur_state\; done\; H=/sys/class/thermal/thermal_zone0/hwmon0\; echo hwmon $($B cat $H/name $H/temp1_input $H/temp1_crit)\; /usr/bin/sensors\; echo 70000 > $T\; S=3\; ${th_wait}\; echo up $($B cat $C)\; echo 50000 > $T\; S=0\; ${th_wait}\; echo down $($B cat $C)\; echo /bin/busybox poweroff -f > /proc/sys/kernel/poweroff_cmd\; echo 90000 > $T\; $B sleep 20\; echo still-up")
  nolvo_boot_test(thermal_acpi --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/thermal-acpi.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 thermal_test.zone=1 thermal_test.type=acpitz -- sh -c \"B=/bin/busybox\; $B mkdir -p /sys\; $B mount -t sysfs sysfs /sys\; /usr/bin/acpi -t -c\; $B poweroff -f\""
      --expect "^Thermal 0: ok, 40\\.0 degrees C$"
      --expect "^Cooling 0: Processor 0 of 0$"
      --expect "^Cooling 1: test_cooling 0 of 3$"
      --expect "reboot: Power down$" --reject "Kernel panic")
  nolvo_boot_test(thermal_trips --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/thermal-acpi.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 thermal_test.zone=1 -- sh -c \"${th_script}\""
      --expect "^hwmon test_zone 40000 90000$"
      --expect "^test_zone-virtual-0$" --expect "^temp1: +\\+40\\.0.C +\\(crit = \\+90\\.0.C\\)$"
      --expect "^up 3$" --expect "^down 0$"
      --expect "critical temperature reached \\(90 C\\), shutting down$"
      --expect "reboot: Power down$"
      --reject "^still-up$" --reject "Kernel panic")
endif()
