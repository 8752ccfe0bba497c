# Boot tests of drivers/clocksource/ (included by tools/CMakeLists.txt; the functions
# are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # QEMU's PM timer passes the start-up checks, registers as "acpi_pm" and,
  # named on the command line, runs the time keeping; a shell still sleeps
  # on it.  The boot counts instructions (-icount): both timers then follow
  # the guest's own progress, so a host that starves the guest during the
  # rate check's 30 ms cannot make the PM timer's rate look wrong against
  # the PIT's.
  nolvo_boot_test(acpi_pm_clocksource --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --qemu-args "${NOLVO_GUEST_CLOCK}"
      --cmdline "clocksource=acpi_pm rdinit=/bin/busybox console=ttyS0 -- sh -c \"sleep 1\; echo slept\""
      --expect "clocksource: acpi_pm: mask: 0xffffff " --expect "Switched to clocksource acpi_pm$"
      --reject "PM-Timer (had|failed|running)" --expect "^slept$")
endif()
