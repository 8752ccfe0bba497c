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
