# Boot tests of the network core (included at the end of tools/CMakeLists.txt).

# Debian's iproute2 over long device names (user/scripts/link-names.sh):
# alternative names compared whole, and link replies and notices with room
# for a long alias and sixteen long alternative names.
set(NOLVO_LINK_NAMES ${PROJECT_SOURCE_DIR}/user/scripts/link-names.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/link-names.cpio.gz
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/link-names.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/link-names.sh=${NOLVO_LINK_NAMES}
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_LINK_NAMES} ${NOLVO_IPROUTE2}/libs.done
              ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py VERBATIM)
  add_custom_target(link_names_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/link-names.cpio.gz)
  nolvo_boot_test(link_names --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/link-names.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/link-names.sh"
      --expect "^alt-one 0$" --expect "^alt-two 0$"
      --expect "^Cannot find device \"abcdefghijklmnop-NOSUCH\"\nset-nosuch 1$"
      --expect "^del-nosuch [12]$"
      --expect "^after mtu 1500 1500 devices br0 br1 lo $"
      --expect "^ br1$"
      --expect "^alias 0 length 256$" --expect "^altnames-added 16 length 125$"
      --expect "^get 0 altnames 17 alias 1$" --expect "^dump 0 altnames 18$" --expect "^get-by-altname 0$"
      --expect "^monitor last-name [1-9][0-9]*$"
      --expect "^link-names-done$"
      --reject "Message too long" --reject "WARNING:" --reject "BUG:"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()
