# Boot tests of drivers/watchdog/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # The test build's watchdog (watchdog_test.enable=1) is watchdog0 and the
  # misc device on minor 130.  busybox's watchdog daemon feeds it every 2 s
  # with a 10 s timeout; killed, its close writes 'V' and stops the watchdog,
  # so the machine lives on.
  set(wdt_prefix "B=/bin/busybox\; $B mkdir /sys /dev2\; $B mount -t sysfs sysfs /sys\; $B mknod /dev2/watchdog c 10 130\; $B mknod /dev2/watchdog0 c $($B cut -d: -f1 /sys/class/watchdog/watchdog0/dev) 0")
  nolvo_boot_test(watchdog_magic_close --timeout 40 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "watchdog_test.enable=1 rdinit=/bin/busybox console=ttyS0 -- sh -c \"${wdt_prefix}\; $B watchdog -T 3 -t 1 /dev2/watchdog\; $B sleep 5\; $B pkill watchdog\; $B sleep 5\; echo alive after the timeout\""
      --expect "^alive after the timeout$" --reject "did not stop" --reject "Initiating system reboot")
  # Closed without 'V' the watchdog keeps running: it restarts the machine
  # once its 2 s pass, and QEMU under -no-reboot ends.
  nolvo_boot_test(watchdog_no_magic_close --timeout 40 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "watchdog_test.enable=1 rdinit=/bin/busybox console=ttyS0 -- sh -c \"${wdt_prefix}\; echo x > /dev2/watchdog0\; $B sleep 30\; echo never\""
      --expect "watchdog0: watchdog did not stop!$" --expect "watchdog_test: Initiating system reboot$"
      --reject "^never$")
endif()

# Debian's wdctl on the test build's watchdog: the device, its identity,
# timeout and flags; -s sets the timeout.
nolvo_boot_suite(watchdog_wdctl BUSYBOX SCRIPT user/scripts/watchdog-wdctl.sh PEERS wdctl DEVICES null
    TIMEOUT 60 CMDLINE "watchdog_test.enable=1 rdinit=/bin/sh console=ttyS0 -- /t/watchdog-wdctl.sh"
    EXPECT "^Device: +/dev/watchdog0$" "^Identity: +Test Watchdog \\[version 0\\]$" "^Timeout: +2 seconds$"
           "^KEEPALIVEPING +Keep alive ping reply +1 +0$" "^MAGICCLOSE +Supports magic close char +0 +0$"
           "^SETTIMEOUT +Set timeout \\(in seconds\\) +0 +0$" "^wdctl-status 0$"
           "^Timeout has been set to 7 seconds\\.$" "^Timeout: +7 seconds$" "^alive after the timeout$"
    REJECT "did not stop" "Initiating system reboot")
