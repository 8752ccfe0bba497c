# Boot tests of net/ethtool/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# ---- the ethtool ioctl ----------------------------------------------------------------------------
# Debian's ethtool on eth0 (RTL-8139C+) over the ethtool ioctl (commands the
# "ethtool" generic-netlink family does not offer fall back to it):
# driver information, the 256-byte register dump, the EEPROM with its magic
# 0x8139, rings, statistics, message level and link settings; an
# unprivileged user reads the driver information but is refused changes.
nolvo_boot_suite(ethtool_ioctl BUSYBOX SCRIPT user/scripts/ethtool-ioctl.sh PEERS ethtool strace DEVICES null
    TIMEOUT 100 QEMU_ARGS "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/ethtool-ioctl.sh"
    EXPECT "^driver: 8139cp$"
           "^version: 1\\.3$"
           "^bus-info: 0000:00:03\\.0$"
           "^supports-statistics: yes$"
           "^supports-eeprom-access: yes$"
           "^supports-register-dump: yes$"
           "^drvinfo 0$"
           "^regs 0 bytes 256$"
           "^RealTek RTL8139C\\+ registers:$"
           "^0x00: MAC Address +52:54:00:12:34:56$"
           "^eeprom 0 bytes 128$"
           "^0x000e:\t\t52 54 00 12 34 56 $"
           "^eeprom-range 0$"
           "^Cannot set EEPROM data: Invalid argument$"
           "^eeprom-wrong-magic [1-9]"
           "^eeprom-write 0$"
           "^Ring parameters for eth0:\nPre-set maximums:\nRX:\t\t64$"
           "^TX:\t\t64$"
           "^rings 0$"
           "^NIC statistics:\n +tx_ok: [0-9]+\n +rx_ok: [0-9]+$"
           "^ +rx_frags: 0\nstats 0$"
           "^msglvl-set 0$"
           "^\tPort: MII\n\tPHYAD: 32\n\tTransceiver: internal$"
           "^\tSupports Wake-on: pumbg$"
           "^[\t ]+Current message level: 0x00000015 \\(21\\)$"
           "^settings 0$"
           "^sysfs-speed 100 duplex full$"
           "^sysfs-lo-speed 1$"
           "^wol-set 0$"
           "^\tWake-on: g$"
           "^Permanent address: 52:54:00:12:34:56$"
           "^rx-checksumming: on$"
           "^user-driver: 8139cp$"
           "^ioctl\\(3, SIOCETHTOOL, 0x[0-9a-f]+\\) += -1 EPERM \\(Operation not permitted\\)$"
           "^user-settings-refused [1-9]$"
           "^msglvl-after-user 1$"
           "^ethtool-ioctl-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")

# ---- the ethtool netlink family -------------------------------------------------------------
# Debian's ethtool on eth0 (RTL-8139C+) over the "ethtool" generic-netlink
# family: link modes and state (with no ethtool ioctl), features shown and
# changed (the fixed ones refused), wake-on-LAN set and shown back, a monitor
# seeing a change another process makes, and an unprivileged user who reads
# but is refused changes.
nolvo_boot_suite(ethtool_netlink BUSYBOX SCRIPT user/scripts/ethtool-netlink.sh PEERS ethtool strace
    DEVICES null
    TIMEOUT 150 QEMU_ARGS "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/ethtool-netlink.sh"
    EXPECT "^\tSupported link modes:   10baseT/Half 10baseT/Full\n\t +100baseT/Half 100baseT/Full$"
           "^\tAdvertised auto-negotiation: Yes$"
           "^\tSpeed: 100Mb/s\n\tDuplex: Full$"
           "^\tPort: MII\n\tPHYAD: 32\n\tTransceiver: internal$"
           "^\tSupports Wake-on: pumbg$"
           "^\tLink detected: yes\nsettings 0\nsettings-ioctls 0$"
           "^rx-checksumming: on$"
           "^netns-local: off \\[fixed\\]\nfeatures 0$"
           "^features-set 0\nrx-checksumming: off$"
           "^netlink error: attempt to change non-ethtool features"
           "^wol-set 0\n\tSupports Wake-on: pumbg\n\tWake-on: g$"
           "^netlink error: cannot enable unsupported WoL mode"
           "^wol-unsupported [1-9]"
           "^netlink error: magicsecure not supported, cannot set password"
           "^wol-password [1-9]"
           "^Settings for eth0:\n +Current message level: 0x0000000[45] \\([45]\\)$"
           "^user-\tSpeed: 100Mb/s\n\tLink detected: yes$"
           "^user-features-rx-checksumming: off$"
           "^netlink error: Operation not permitted\nuser-msglvl-set [1-9]"
           "^netlink error: Operation not permitted\nuser-wol-set [1-9]"
           "^\tWake-on: g\n +Current message level: 0x0000000[45] \\([45]\\)$"
           "^ethtool-netlink-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")

# ---- the remaining ethtool netlink messages and the wireless statistics ----------------------------
# Debian's ethtool on eth0 (RTL-8139C+) reading the rings over netlink (no
# ethtool ioctl), refused a ring change the driver cannot make, shown the
# software timestamping information, and refused pause, cable tests and
# tunnel information the device does not have.
nolvo_boot_suite(ethtool_netlink_rings BUSYBOX SCRIPT user/scripts/ethtool-netlink-rings.sh PEERS ethtool strace
    DEVICES null
    TIMEOUT 150 QEMU_ARGS "-nic none -device rtl8139,netdev=n0,mac=52:54:00:12:34:56 -netdev user,id=n0"
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/ethtool-netlink-rings.sh"
    EXPECT "^Ring parameters for eth0:\nPre-set maximums:\nRX:\t\t64\nRX Mini:\tn/a\nRX Jumbo:\tn/a\nTX:\t\t64\nCurrent hardware settings:\nRX:\t\t64\n"
           "^rings 0\nrings-ioctls 0$"
           "^netlink error: Operation not supported\nrings-set [1-9]"
           "^Capabilities:\n\tsoftware-receive\n\tsoftware-system-clock\nPTP Hardware Clock: none$"
           "^tsinfo 0$"
           "^netlink error: Operation not supported\npause [1-9]"
           "^netlink error: Operation not supported\ncable-test [1-9]"
           "^netlink error: device does not report tunnel offload info$"
           "^tunnels [1-9]"
           "^ethtool-netlink-rings-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")
