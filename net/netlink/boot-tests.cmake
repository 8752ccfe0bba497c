# Boot tests of net/netlink/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Debian's iproute2 "genl" over generic netlink: the controller "nlctrl"
# listed, got by name and id, its policies dumped, an unknown name refused.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPROUTE2}/usr/sbin/genl)
  nolvo_boot_suite(genl_ctrl BUSYBOX SCRIPT user/scripts/genl-ctrl.sh
      FILES sbin/genl=${NOLVO_IPROUTE2}/usr/sbin/genl lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
          lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 DEVICES null
      DEPENDS ${NOLVO_IPROUTE2}/libs.done
      TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/genl-ctrl.sh"
      EXPECT "^Name: nlctrl\n\tID: 0x10  Version: 0x2  header size: 0  max attribs: 10 $"
             "^\t\t#1:  ID-0x3 \n\t\tCapabilities \\(0xe\\):$"
             "^\t\t#1:  ID-0x10  name: notify $"
             "^list-status 0$"
             "^get-name-status 0$"
             "^get-unknown-status 255$"
             "^\tID: 0x10  op 3 policies: do=0$"
             "^\tID: 0x10  op 10 policies: dump=1$"
             "^\tID: 0x10  policy\\[0\\]:attr\\[2\\]: type=NUL_STRING max len:15$"
             "^\tID: 0x10  policy\\[1\\]:attr\\[10\\]: type=U32 range:\\[0,4294967295\\]$"
             "^policy-status 0$"
             "^genl-ctrl-done$"
      REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()

# Boot tests of netlink acknowledgements (included at the end of tools/CMakeLists.txt).

# Debian's iproute2 "ip -batch" of 10 000 acknowledged requests in a
# 128 MiB guest: the kernel's memory is back where it was once ip exits
# and no netlink socket holds or dropped anything.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  set(netlink_acks_script ${PROJECT_SOURCE_DIR}/user/scripts/netlink-acks.sh)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/netlink-acks.cpio.gz
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/netlink-acks.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/netlink-acks.sh=${netlink_acks_script}
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${netlink_acks_script} ${NOLVO_IPROUTE2}/libs.done
              ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py VERBATIM)
  add_custom_target(netlink_acks_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/netlink-acks.cpio.gz)
  nolvo_boot_test(netlink_acks --timeout 120 --memory 128M --initrd ${PROJECT_BINARY_DIR}/user/netlink-acks.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/netlink-acks.sh"
      --expect "^batch-status 0$" --expect "^kernel-flat$" --expect "^netlink-sockets-clear yes$"
      --expect "^netlink-acks-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()
