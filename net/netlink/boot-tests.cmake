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

# Debian's iproute2 "ip -batch" of 10 000 acknowledged requests in a
# 128 MiB guest: the kernel's memory is back where it was once ip exits
# and no netlink socket holds or dropped anything.
nolvo_boot_suite(netlink_acks BUSYBOX SCRIPT user/scripts/netlink-acks.sh PEERS ip DEVICES null
    TIMEOUT 120 MEMORY 128M CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/netlink-acks.sh"
    EXPECT "^batch-status 0$"
           "^kernel-flat$"
           "^netlink-sockets-clear yes$"
           "^netlink-acks-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
