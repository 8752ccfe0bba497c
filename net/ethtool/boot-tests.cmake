# Boot tests of net/ethtool/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# ---- the ethtool ioctl ----------------------------------------------------------------------------
# Debian's ethtool on eth0 (RTL-8139C+) over the ethtool ioctl (commands the
# "ethtool" generic-netlink family does not offer fall back to it):
# driver information, the 256-byte register dump, the EEPROM with its magic
# 0x8139, rings, statistics, message level and link settings; an
# unprivileged user reads the driver information but is refused changes.
set(NOLVO_ETHTOOL_IOCTL ${PROJECT_SOURCE_DIR}/user/scripts/ethtool-ioctl.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_ETHTOOL}/libs.done AND EXISTS ${PROJECT_BINARY_DIR}/debian-strace/usr/bin/strace)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/ethtool-ioctl.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/ethtool-ioctl.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/ethtool-ioctl.sh=${NOLVO_ETHTOOL_IOCTL}
              sbin/ethtool=${NOLVO_ETHTOOL}/sbin/ethtool
              usr/bin/strace=${PROJECT_BINARY_DIR}/debian-strace/usr/bin/strace
              lib/i386-linux-gnu=${NOLVO_ETHTOOL}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_ETHTOOL_IOCTL} ${NOLVO_ETHTOOL}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(ethtool_ioctl_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/ethtool-ioctl.cpio.gz)
  nolvo_boot_test(ethtool_ioctl --timeout 100 --initrd ${PROJECT_BINARY_DIR}/user/ethtool-ioctl.cpio.gz
      --qemu-args "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/ethtool-ioctl.sh"
      --expect "^driver: 8139cp$" --expect "^version: 1\\.3$" --expect "^bus-info: 0000:00:03\\.0$"
      --expect "^supports-statistics: yes$" --expect "^supports-eeprom-access: yes$"
      --expect "^supports-register-dump: yes$" --expect "^drvinfo 0$"
      --expect "^regs 0 bytes 256$" --expect "^RealTek RTL8139C\\+ registers:$"
      --expect "^0x00: MAC Address +52:54:00:12:34:56$"
      --expect "^eeprom 0 bytes 128$" --expect "^0x000e:\t\t52 54 00 12 34 56 $" --expect "^eeprom-range 0$"
      --expect "^Cannot set EEPROM data: Invalid argument$" --expect "^eeprom-wrong-magic [1-9]"
      --expect "^eeprom-write 0$"
      --expect "^Ring parameters for eth0:\nPre-set maximums:\nRX:\t\t64$" --expect "^TX:\t\t64$"
      --expect "^rings 0$"
      --expect "^NIC statistics:\n +tx_ok: [0-9]+\n +rx_ok: [0-9]+$" --expect "^ +rx_frags: 0\nstats 0$"
      --expect "^msglvl-set 0$" --expect "^\tPort: MII\n\tPHYAD: 32\n\tTransceiver: internal$"
      --expect "^\tSupports Wake-on: pumbg$" --expect "^[\t ]+Current message level: 0x00000015 \\(21\\)$"
      --expect "^settings 0$" --expect "^sysfs-speed 100 duplex full$" --expect "^sysfs-lo-speed 1$"
      --expect "^wol-set 0$" --expect "^\tWake-on: g$"
      --expect "^Permanent address: 52:54:00:12:34:56$" --expect "^rx-checksumming: on$"
      --expect "^user-driver: 8139cp$"
      --expect "^ioctl\\(3, SIOCETHTOOL, 0x[0-9a-f]+\\) += -1 EPERM \\(Operation not permitted\\)$"
      --expect "^user-settings-refused [1-9]$"
      --expect "^msglvl-after-user 1$"
      --expect "^ethtool-ioctl-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
endif()

# ---- the ethtool netlink family -------------------------------------------------------------
# Debian's ethtool on eth0 (RTL-8139C+) over the "ethtool" generic-netlink
# family: link modes and state (with no ethtool ioctl), features shown and
# changed (the fixed ones refused), wake-on-LAN set and shown back, a monitor
# seeing a change another process makes, and an unprivileged user who reads
# but is refused changes.
set(NOLVO_ETHTOOL_NETLINK ${PROJECT_SOURCE_DIR}/user/scripts/ethtool-netlink.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_ETHTOOL}/libs.done AND EXISTS ${PROJECT_BINARY_DIR}/debian-strace/usr/bin/strace)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/ethtool-netlink.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/ethtool-netlink.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/ethtool-netlink.sh=${NOLVO_ETHTOOL_NETLINK}
              sbin/ethtool=${NOLVO_ETHTOOL}/sbin/ethtool
              usr/bin/strace=${PROJECT_BINARY_DIR}/debian-strace/usr/bin/strace
              lib/i386-linux-gnu=${NOLVO_ETHTOOL}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_ETHTOOL_NETLINK} ${NOLVO_ETHTOOL}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(ethtool_netlink_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/ethtool-netlink.cpio.gz)
  nolvo_boot_test(ethtool_netlink --timeout 150 --initrd ${PROJECT_BINARY_DIR}/user/ethtool-netlink.cpio.gz
      --qemu-args "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/ethtool-netlink.sh"
      --expect "^\tSupported link modes:   10baseT/Half 10baseT/Full\n\t +100baseT/Half 100baseT/Full$"
      --expect "^\tAdvertised auto-negotiation: Yes$" --expect "^\tSpeed: 100Mb/s\n\tDuplex: Full$"
      --expect "^\tPort: MII\n\tPHYAD: 32\n\tTransceiver: internal$" --expect "^\tSupports Wake-on: pumbg$"
      --expect "^\tLink detected: yes\nsettings 0\nsettings-ioctls 0$"
      --expect "^rx-checksumming: on$" --expect "^netns-local: off \\[fixed\\]\nfeatures 0$"
      --expect "^features-set 0\nrx-checksumming: off$"
      --expect "^netlink error: attempt to change non-ethtool features"
      --expect "^wol-set 0\n\tSupports Wake-on: pumbg\n\tWake-on: g$"
      --expect "^netlink error: cannot enable unsupported WoL mode" --expect "^wol-unsupported [1-9]"
      --expect "^netlink error: magicsecure not supported, cannot set password" --expect "^wol-password [1-9]"
      --expect "^Settings for eth0:\n +Current message level: 0x0000000[45] \\([45]\\)$"
      --expect "^user-\tSpeed: 100Mb/s\n\tLink detected: yes$" --expect "^user-features-rx-checksumming: off$"
      --expect "^netlink error: Operation not permitted\nuser-msglvl-set [1-9]"
      --expect "^netlink error: Operation not permitted\nuser-wol-set [1-9]"
      --expect "^\tWake-on: g\n +Current message level: 0x0000000[45] \\([45]\\)$"
      --expect "^ethtool-netlink-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
endif()

# ---- the remaining ethtool netlink messages and the wireless statistics ----------------------------
# Debian's ethtool on eth0 (RTL-8139C+) reading the rings over netlink (no
# ethtool ioctl), refused a ring change the driver cannot make, shown the
# software timestamping information, and refused pause, cable tests and
# tunnel information the device does not have.
set(NOLVO_ETHTOOL_NETLINK_RINGS ${PROJECT_SOURCE_DIR}/user/scripts/ethtool-netlink-rings.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_ETHTOOL}/libs.done AND EXISTS ${PROJECT_BINARY_DIR}/debian-strace/usr/bin/strace)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/ethtool-netlink-rings.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/ethtool-netlink-rings.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/ethtool-netlink-rings.sh=${NOLVO_ETHTOOL_NETLINK_RINGS}
              sbin/ethtool=${NOLVO_ETHTOOL}/sbin/ethtool
              usr/bin/strace=${PROJECT_BINARY_DIR}/debian-strace/usr/bin/strace
              lib/i386-linux-gnu=${NOLVO_ETHTOOL}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_ETHTOOL_NETLINK_RINGS} ${NOLVO_ETHTOOL}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(ethtool_netlink_rings_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/ethtool-netlink-rings.cpio.gz)
  nolvo_boot_test(ethtool_netlink_rings --timeout 150 --initrd ${PROJECT_BINARY_DIR}/user/ethtool-netlink-rings.cpio.gz
      --qemu-args "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/ethtool-netlink-rings.sh"
      --expect "^Ring parameters for eth0:\nPre-set maximums:\nRX:\t\t64\nRX Mini:\tn/a\nRX Jumbo:\tn/a\nTX:\t\t64\nCurrent hardware settings:\nRX:\t\t64\n"
      --expect "^rings 0\nrings-ioctls 0$"
      --expect "^netlink error: Operation not supported\nrings-set [1-9]"
      --expect "^Capabilities:\n\tsoftware-receive\n\tsoftware-system-clock\nPTP Hardware Clock: none$"
      --expect "^tsinfo 0$"
      --expect "^netlink error: Operation not supported\npause [1-9]"
      --expect "^netlink error: Operation not supported\ncable-test [1-9]"
      --expect "^netlink error: device does not report tunnel offload info$" --expect "^tunnels [1-9]"
      --expect "^ethtool-netlink-rings-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)" --reject "WARNING|BUG")
endif()
