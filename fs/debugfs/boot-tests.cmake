# Boot tests of fs/debugfs/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  nolvo_boot_test(busybox_debugfs --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/debugfs.sh"
      --expect "^root=755 1000$" --expect "^debugfs /sys/kernel/debug debugfs rw,relatime,uid=1000,mode=755 0 0$"
      --expect "^fault_around_bytes=65536$" --expect "^fault_around_bytes=4096$" --expect "^too-large-refused$"
      --expect "^deferred-lines=0$" --expect "^ +time \\(secs\\) +count$" --expect "^debugfs-done$"
      --reject "BUG:" --reject "Oops")
  # Without registration at start-up debugfs cannot be mounted.
  foreach(setting off no-mount)
    nolvo_boot_test(busybox_debugfs_${setting} --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
        --cmdline "rdinit=/bin/sh console=ttyS0 debugfs=${setting} -- /t/debugfs.sh"
        --expect "^debugfs-mount-refused$" --expect "^debugfs-done$")
  endforeach()
endif()
