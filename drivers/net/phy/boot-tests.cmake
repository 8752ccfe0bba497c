# Boot tests of drivers/net/phy/ (included by tools/CMakeLists.txt; the
# functions are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Debian's ethtool on phy0, the test interface ("phy_test_switch") whose PHY
# is on the model MDIO bus "phytest": speed and link from the PHY, forced
# 10/half, a cable test through the test PHY driver, EEE; net-tools' mii-tool
# reads the registers and forces 100/full through the MII ioctls; busybox
# reads the PHY's sysfs files and the bus's per-address statistics.
nolvo_boot_suite(phy_ethtool BUSYBOX SCRIPT user/scripts/phy-ethtool.sh PEERS ethtool mii-tool DEVICES null
    TIMEOUT 120 QEMU_ARGS "-nic none"
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet phy_test_switch -- /t/phy-ethtool.sh"
    EXPECT "^\tSpeed: 100Mb/s\n\tDuplex: Full$"
           "^\tPort: Twisted Pair\n\tPHYAD: 1\n\tTransceiver: external$"
           "^\tLink detected: yes\nsettings 0$"
           "^forced 0$"
           "^\tSpeed: 10Mb/s\n\tDuplex: Half$"
           "^\tAuto-negotiation: off$"
           "Cable test completed for device phy0\\."
           "Pair A code OK"
           "^cable-test 0$"
           "^EEE settings for phy0:$"
           "^\tEEE status: enabled - active$"
           "^eee 0$"
           "^phy_id 0x0022abc1$"
           "^phy_interface mii$"
           "^attached phy0$"
           "^reads_1 [1-9][0-9]*$"
           "^errors_1 0$"
           "^own-reads [1-9][0-9]*$"
           "^reads_2 0$"
           "^phy0: 10 Mbit, half duplex, link ok$"
           "^  basic mode:   10 Mbit, half duplex$"
           "^  capabilities: 100baseTx-FD 100baseTx-HD 10baseT-FD 10baseT-HD$"
           "^  link partner: 100baseTx-FD\nmii-read 0$"
           "^mii-force 0\nphy0: 100 Mbit, full duplex, link ok\n\tSpeed: 100Mb/s\n\tDuplex: Full$"
           "^phy-ethtool-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
           "WARNING|BUG")
