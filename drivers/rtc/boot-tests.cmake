# Boot tests of drivers/rtc/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # QEMU's CMOS clock is rtc0: it sets the system clock at start-up, busybox's
  # hwclock reads it through /dev/rtc0, /proc/driver/rtc describes it, and a
  # second "+3" to "wakealarm" finds the alarm armed.  The clock follows the
  # guest's work (NOLVO_GUEST_WORK_CLOCK), so the minute it reads is the
  # boot's own, however long a loaded host takes to run it.
  set(rtc_script "B=/bin/busybox\; $B mkdir -p /proc /sys /dev\; $B mount -t proc proc /proc\; $B mount -t sysfs sysfs /sys\; $B mknod /dev/rtc0 c $($B cut -d: -f1 /sys/class/rtc/rtc0/dev) 0\; $B hwclock -u -r -f /dev/rtc0\; $B cat /proc/driver/rtc /sys/class/rtc/rtc0/hctosys\; echo +3 > /sys/class/rtc/rtc0/wakealarm\; echo +3 > /sys/class/rtc/rtc0/wakealarm\; echo wakealarm done")
  nolvo_boot_test(rtc_cmos_busybox --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --qemu-args "${NOLVO_GUEST_WORK_CLOCK} -rtc base=2031-05-06T07:08:09"
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"${rtc_script}\""
      --expect "setting system clock to 2031-05-06T07:"
      --expect "May +6 07:08:[0-5][0-9] 2031"
      --expect "^rtc_date\t: 2031-05-06$" --expect "^HPET_emulated\t: yes$" --expect "^1$"
      --expect "Device or resource busy" --expect "^wakealarm done$")
  nolvo_boot_test(rtc_cmos_no_hpet --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --qemu-args "${NOLVO_GUEST_WORK_CLOCK} -machine hpet=off -rtc base=2031-05-06T07:08:09"
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"${rtc_script}\""
      --expect "setting system clock to 2031-05-06T07:"
      --expect "May +6 07:08:[0-5][0-9] 2031" --expect "^HPET_emulated\t: no$"
      --expect "Device or resource busy" --expect "^wakealarm done$")
  # Without ACPI tables the clock is the platform device; past 2038 the
  # class does not set the system clock from it ("hctosys" 0).  Plain mkdir:
  # busybox's -p stats "/", whose 2040 times overflow its 32-bit stat.
  nolvo_boot_test(rtc_cmos_2040 --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --qemu-args "-rtc base=2040-01-01T00:00:00 -machine acpi=off"
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir /sys\; $B mount -t sysfs sysfs /sys\; $B cat /sys/class/rtc/rtc0/hctosys /sys/class/rtc/rtc0/since_epoch\""
      --expect "registered platform RTC device \\(no PNP device found\\)"
      --reject "setting system clock to 2040" --expect "^0$" --expect "^22089888[0-9][0-9]$")
endif()

# The character device from user space, with the HPET's emulation and on IRQ 8.
nolvo_user_test(rtc_dev)
nolvo_user_test(rtc_dev nohpet "" "-machine hpet=off")

# Debian's hwclock: --verbose -r ticks on the update events of /dev/rtc0
# (the update-interrupt ioctl and select, not its polling fallback), and
# the time -w writes is read back from QEMU's clock through the monitor.
# On the guest's work clock, as the CMOS boots above.
nolvo_boot_suite(rtc_hwclock BUSYBOX SCRIPT user/scripts/rtc-hwclock.sh PEERS hwclock DEVICES null
    TIMEOUT 60 QEMU_ARGS "${NOLVO_GUEST_WORK_CLOCK} -rtc base=2031-05-06T07:08:09"
    CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/rtc-hwclock.sh"
    EXPECT "^HPET_emulated\t: yes$" "^Using the rtc interface to the clock\\.$"
           "^Waiting for clock tick\\.\\.\\.$" "^\\.\\.\\.got clock tick$"
           "^2031-05-06 07:08:[0-5][0-9]\\.[0-9]+\\+00:00$" "^hwclock-read-status 0$"
           "^hwclock-write-status 0$" "^2033-02-03 04:05:[0-5][0-9]\\.[0-9]+\\+00:00$" "^rtc-hwclock-done$"
    REJECT "RTC_UIE_ON" "synchronization failed" "select\\(\\) to"
    ARGS --sendkey-ready "^rtc-written$" --monitor-command "qom-get /machine rtc-time"
         --monitor-expect "\"tm_year\": 133," --monitor-expect "\"tm_mon\": 1,"
         --monitor-expect "\"tm_mday\": 3$" --monitor-expect "\"tm_hour\": 4,"
         --monitor-expect "\"tm_min\": 5,")
# The same on IRQ 8, without the HPET's emulation of the clock's interrupt.
nolvo_boot_suite(rtc_hwclock_no_hpet ARCHIVE user/rtc-hwclock.cpio.gz
    TIMEOUT 60 QEMU_ARGS "${NOLVO_GUEST_WORK_CLOCK} -machine hpet=off -rtc base=2031-05-06T07:08:09"
    CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/rtc-hwclock.sh"
    EXPECT "^HPET_emulated\t: no$" "^Waiting for clock tick\\.\\.\\.$" "^\\.\\.\\.got clock tick$"
           "^2031-05-06 07:08:[0-5][0-9]\\.[0-9]+\\+00:00$" "^hwclock-write-status 0$"
           "^2033-02-03 04:05:[0-5][0-9]\\.[0-9]+\\+00:00$" "^rtc-hwclock-done$"
    REJECT "RTC_UIE_ON" "synchronization failed" "select\\(\\) to"
    ARGS --sendkey-ready "^rtc-written$" --monitor-command "qom-get /machine rtc-time"
         --monitor-expect "\"tm_year\": 133," --monitor-expect "\"tm_mon\": 1,"
         --monitor-expect "\"tm_mday\": 3$" --monitor-expect "\"tm_hour\": 4,")
