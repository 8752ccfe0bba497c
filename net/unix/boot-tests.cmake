# Boot tests of net/unix/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Busybox's syslogd, logger and netstat as local-socket peers.
if(EXISTS ${NOLVO_BUSYBOX})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/unix-peers.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/unix-peers.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox
              t/unix-peers.sh=${PROJECT_SOURCE_DIR}/user/scripts/unix-peers.sh dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${PROJECT_SOURCE_DIR}/user/scripts/unix-peers.sh
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(unix_peers_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/unix-peers.cpio.gz)
  nolvo_boot_test(unix_peers --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/unix-peers.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet debug_boot_weak_hash -- /t/unix-peers.sh"
      --expect "user\\.notice root: hello$"
      --expect "^unix +[0-9]+ +\\[ *\\] +DGRAM +[0-9]+ +/dev/log$"
      --expect "^unix-peers-done$"
      --reject "BUG:" --reject "Oops"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()
