# Boot tests of drivers/clocksource/ (included by tools/CMakeLists.txt; the functions
# are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # QEMU's PM timer passes the start-up checks, registers as "acpi_pm" and,
  # named on the command line, runs the time keeping; a shell still sleeps
  # on it.  The rate check against the PIT fails when the host starves the
  # guest during its 30 ms, so a failed boot is run again (three in all).
  nolvo_boot_test(acpi_pm_clocksource --attempts 3 --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "clocksource=acpi_pm rdinit=/bin/busybox console=ttyS0 -- sh -c \"sleep 1\; echo slept\""
      --expect "clocksource: acpi_pm: mask: 0xffffff " --expect "Switched to clocksource acpi_pm$"
      --reject "PM-Timer (had|failed|running)" --expect "^slept$")
endif()
