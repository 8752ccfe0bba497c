#!/bin/sh
# Debian's ethtool and net-tools' mii-tool on eth0, QEMU's rtl8139 driven
# by 8139too (the test build's switch) through its memory BAR: driver
# information, wake-on-LAN (an "RTL-8139" has no wake bits: options are
# refused, clearing them is not), the register dump, and the internal PHY
# through the MII ioctls.
B=/bin/busybox
E=/sbin/ethtool
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B ip link set eth0 up
$E -i eth0
echo "drvinfo $?"
$E -s eth0 wol g 2>&1
echo "wol-g $?"
$E -s eth0 wol d
echo "wol-d $?"
$E eth0 | $B grep Wake-on
$E -d eth0 raw on >/tmp/regs
echo "regs $? bytes $($B wc -c </tmp/regs)"
echo "regs-mac $($B hexdump -n 6 -e '6/1 "%02x"' /tmp/regs)"
$E -d eth0 | $B head -3
/sbin/mii-tool -v eth0
echo "mii-tool $?"
echo "rtl8139too-tools-done"
