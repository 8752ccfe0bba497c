# Boot tests of net/wireless-ext/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# /proc/net/wireless without wireless devices: the header with version 22 and no device lines.
set(NOLVO_WIRELESS_PROC ${PROJECT_SOURCE_DIR}/user/scripts/wireless-proc.sh)
if(EXISTS ${NOLVO_BUSYBOX})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/wireless-proc.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/wireless-proc.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/wireless-proc.sh=${NOLVO_WIRELESS_PROC}
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_WIRELESS_PROC} ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(wireless_proc_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/wireless-proc.cpio.gz)
  nolvo_boot_test(wireless_proc --timeout 120 --initrd ${PROJECT_BINARY_DIR}/user/wireless-proc.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/wireless-proc.sh"
      --expect "^Inter-\\| sta-\\|   Quality        \\|   Discarded packets               \\| Missed \\| WE\n face \\| tus \\| link level noise \\|  nwid  crypt   frag  retry   misc \\| beacon \\| 22\nwireless 0 lines 2$"
      --expect "^-r--r--r--\nwireless-proc-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
endif()
