# Boot tests of drivers/power/ (included by tools/CMakeLists.txt; the
# functions are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The test build's battery and mains (test_power.enable=1) with the LED that
# follows BAT0-charging: the files, Debian's i386 acpi before and after the
# battery charges and the mains goes off line, the change uevents, the
# battery's zone (TEMP x 100) and cooling device (CHARGE_CONTROL_LIMIT).
if(EXISTS ${NOLVO_ACPI}/usr/bin/acpi)
  nolvo_boot_suite(power_supply BUSYBOX SCRIPT user/scripts/power-supply.sh DEVICES null
      FILES ${NOLVO_NETLINK_LISTENER} usr/bin/acpi=${NOLVO_ACPI}/usr/bin/acpi
          lib/ld-linux.so.2=${NOLVO_ACPI}/lib/i386-linux-gnu/ld-linux.so.2
          lib/i386-linux-gnu/libc.so.6=${NOLVO_ACPI}/lib/i386-linux-gnu/libc.so.6
          lib/i386-linux-gnu/libm.so.6=${NOLVO_ACPI}/lib/i386-linux-gnu/libm.so.6
      TIMEOUT 60
      CMDLINE "rdinit=/bin/sh console=ttyS0 test_power.enable=1 leds_test.triggers=BAT0-charging -- /t/power-supply.sh"
      EXPECT "^supplies BAT0 test_ac $"
             "^bat Battery Discharging 50 Test battery $"
             "^ac Mains 1 $"
             "^uevent-file ok$"
             "^modes 444 644 $"
             "^Battery 0: Discharging, 50%, 02:00:00 remaining$"
             "^Adapter 0: on-line$"
             "^led 0$"
             "^ev change BAT0 Charging $"
             "^led 255 changes 1$"
             "^ev change test_ac  0$"
             "^Battery 0: Charging, 50%, 02:00:00 until charged$"
             "^Adapter 0: off-line$"
             "^zone 26000$"
             "^cooling 3 2 2$"
             "^power-supply-done$" "reboot: Power down$"
      REJECT "BUG:" "Oops" "Kernel panic")
endif()
