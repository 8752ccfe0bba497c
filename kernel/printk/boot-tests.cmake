# Boot tests of kernel/printk/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # dmesg reads the whole log through the syslog call, with the "<N>"
  # prefixes and time stamps of each record.
  nolvo_boot_test(busybox_dmesg --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- dmesg -r"
      --expect "Run /bin/busybox as init process$"
      --expect "^<5>\\[ *0\\.0+\\] Nolvo version "
      --expect "^<6>\\[ *[0-9]+\\.[0-9]{6}\\] Run /bin/busybox as init process$")
  # A line written to /dev/kmsg is a record of the user facility at the
  # default message level (1 * 8 + 4), printed on the console like the
  # kernel's own.
  nolvo_boot_test(busybox_echo_kmsg --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"echo hi > /dev/kmsg && busybox dmesg -r | busybox grep hi\""
      --expect "^\\[ *[0-9]+\\.[0-9]{6}\\] hi$"
      --expect "^<12>\\[ *[0-9]+\\.[0-9]{6}\\] hi$")
endif()
