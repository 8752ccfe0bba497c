# Boot tests of the bridge (included at the end of tools/CMakeLists.txt).

# Debian's "bridge monitor vlan" listening to group 33 while two RTL-8139C+
# cards join br0 and one leaves (user/scripts/bridge-vlan-notices.sh).
set(NOLVO_BRIDGE_VLAN_NOTICES ${PROJECT_SOURCE_DIR}/user/scripts/bridge-vlan-notices.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/bridge.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/bridge-vlan-notices.cpio.gz
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/bridge-vlan-notices.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/bridge-vlan-notices.sh=${NOLVO_BRIDGE_VLAN_NOTICES}
              sbin/ip=${NOLVO_IPROUTE2}/sbin/ip sbin/bridge=${NOLVO_IPROUTE2}/sbin/bridge
              lib/i386-linux-gnu=${NOLVO_IPROUTE2}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_BRIDGE_VLAN_NOTICES} ${NOLVO_IPROUTE2}/bridge.done
              ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py VERBATIM)
  add_custom_target(bridge_vlan_notices_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/bridge-vlan-notices.cpio.gz)
  nolvo_boot_test(bridge_vlan_notices --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/bridge-vlan-notices.cpio.gz
      --qemu-args "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0 -device rtl8139,netdev=n1,mac=52:54:00:12:34:57 -netdev user,id=n1"
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/bridge-vlan-notices.sh"
      --expect "^eth0 +1 PVID Egress Untagged *$" --expect "^eth1 +1 PVID Egress Untagged *$"
      --expect "^eth0 +10-12 *$" --expect "^eth0 +20 *$"
      --expect "^Deleted eth0 +1 *$" --expect "^Deleted eth0 +10-12 *$" --expect "^Deleted eth0 +20 *$"
      --expect "^results 0 0 0 0 0$"
      --expect "^bridge-vlan-notices-done$"
      --reject "WARNING:" --reject "BUG:"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()
