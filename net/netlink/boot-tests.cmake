# Boot tests of net/netlink/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Debian's iproute2 "genl" over generic netlink: the controller "nlctrl"
# listed, got by name and id, its policies dumped, an unknown name refused.
set(NOLVO_GENL_CTRL ${PROJECT_SOURCE_DIR}/user/scripts/genl-ctrl.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPROUTE2}/usr/sbin/genl)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/genl-ctrl.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/genl-ctrl.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/genl-ctrl.sh=${NOLVO_GENL_CTRL}
              sbin/genl=${NOLVO_IPROUTE2}/usr/sbin/genl lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_GENL_CTRL} ${NOLVO_IPROUTE2}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(genl_ctrl_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/genl-ctrl.cpio.gz)
  nolvo_boot_test(genl_ctrl --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/genl-ctrl.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/genl-ctrl.sh"
      --expect "^Name: nlctrl\n\tID: 0x10  Version: 0x2  header size: 0  max attribs: 10 $"
      --expect "^\t\t#1:  ID-0x3 \n\t\tCapabilities \\(0xe\\):$"
      --expect "^\t\t#1:  ID-0x10  name: notify $"
      --expect "^list-status 0$" --expect "^get-name-status 0$"
      --expect "^get-unknown-status 255$"
      --expect "^\tID: 0x10  op 3 policies: do=0$" --expect "^\tID: 0x10  op 10 policies: dump=1$"
      --expect "^\tID: 0x10  policy\\[0\\]:attr\\[2\\]: type=NUL_STRING max len:15$"
      --expect "^\tID: 0x10  policy\\[1\\]:attr\\[10\\]: type=U32 range:\\[0,4294967295\\]$"
      --expect "^policy-status 0$"
      --expect "^genl-ctrl-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()
