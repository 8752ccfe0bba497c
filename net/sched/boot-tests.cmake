# Boot tests of net/sched/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The "net_cls" control-group controller through busybox
# (user/scripts/net-cls.sh): class ids written, truncated, inherited by a
# new group, and a task moved in.
set(NOLVO_NET_CLS ${PROJECT_SOURCE_DIR}/user/scripts/net-cls.sh)
if(EXISTS ${NOLVO_BUSYBOX})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/net-cls.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/net-cls.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/net-cls.sh=${NOLVO_NET_CLS} dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_NET_CLS} ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(net_cls_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/net-cls.cpio.gz)
  nolvo_boot_test(net_cls --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/net-cls.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/net-cls.sh"
      --expect "^mount 0$" --expect "^root 0$" --expect "^a 1048577$" --expect "^b-inherits 1048577$"
      --expect "^a-truncated 2 b-keeps 1048577$" --expect "^self [0-9]+:net_cls:/a/b$" --expect "^b 7$"
      --expect "^net-cls-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
endif()
