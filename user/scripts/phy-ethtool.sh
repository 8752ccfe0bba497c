#!/bin/sh
# Debian's ethtool on phy0, the test interface whose PHY sits on the model
# MDIO bus "phytest": link settings and link state from the PHY, forced
# 10/half, a cable test through the test PHY driver and the EEE settings;
# net-tools' mii-tool reads the registers and forces a mode; busybox reads the PHY's sysfs files and the bus's statistics.
B=/bin/busybox
E=/sbin/ethtool
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B ip link set phy0 up
i=0
while [ $i -lt 50 ] && [ "$($B cat /sys/class/net/phy0/carrier 2>/dev/null)" != 1 ]; do
  $B sleep 0.1
  i=$((i + 1))
done
$E phy0
echo "settings $?"
$E -s phy0 speed 10 duplex half autoneg off
echo "forced $?"
$B sleep 2
$E phy0 | $B grep -E 'Speed|Duplex|Auto-negotiation'
$E --cable-test phy0 2>&1
echo "cable-test $?"
$E --show-eee phy0
echo "eee $?"
D=/sys/bus/mdio_bus/devices/phytest:01
echo "phy_id $($B cat $D/phy_id)"
echo "phy_interface $($B cat $D/phy_interface)"
echo "attached $($B readlink $D/attached_dev | $B sed 's,.*/,,')"
echo "reads_1 $($B cat /sys/class/mdio_bus/phytest/statistics/reads_1)"
echo "errors_1 $($B cat /sys/class/mdio_bus/phytest/statistics/errors_1)"
echo "own-reads $($B cat $D/statistics/reads)"
echo "reads_2 $($B cat /sys/class/mdio_bus/phytest/statistics/reads_2)"
# net-tools' mii-tool through the MII ioctls: the registers, then a forced
# mode written to the control register, seen by the PHY layer.
M=/sbin/mii-tool
$M -v phy0
echo "mii-read $?"
$M -F 100baseTx-FD phy0
echo "mii-force $?"
$B sleep 2
$M phy0
$E phy0 | $B grep -E 'Speed|Duplex'
echo phy-ethtool-done
