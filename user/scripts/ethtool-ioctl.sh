#!/bin/sh
# Debian's ethtool on eth0 (RTL-8139C+) over the ethtool ioctl: driver
# information, the 256-byte register dump, the EEPROM (its magic checked on
# writes), rings, statistics, the message level and link settings; an
# unprivileged user may read the driver information but not change settings.
# The sysfs speed and duplex files read the same link settings.  Requests
# the ethtool netlink family serves go there instead (their output differs
# slightly); the EEPROM write stays on the ioctl.
B=/bin/busybox
E=/sbin/ethtool
$B mkdir -p /proc /sys /etc /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
echo 'root:x:0:0:root:/:/bin/sh' >/etc/passwd
echo 'tester:x:1000:1000:tester:/:/bin/sh' >>/etc/passwd
echo 'root:x:0:' >/etc/group
echo 'tester:x:1000:' >>/etc/group
$B ip link set eth0 up
$E -i eth0
echo "drvinfo $?"
$E -d eth0 raw on >/tmp/regs
echo "regs $? bytes $($B wc -c </tmp/regs)"
$E -d eth0 | $B head -3
$E -e eth0 raw on >/tmp/eeprom
echo "eeprom $? bytes $($B wc -c </tmp/eeprom)"
$E -e eth0 offset 0x0e length 6
echo "eeprom-range $?"
$E -E eth0 magic 0x1234 offset 0x7e value 0x5a 2>&1
echo "eeprom-wrong-magic $?"
$E -E eth0 magic 0x8139 offset 0x41 value 0x5a
echo "eeprom-write $?"
$E -g eth0
echo "rings $?"
$E -S eth0
echo "stats $?"
$E -s eth0 msglvl 0x15
echo "msglvl-set $?"
$E eth0
echo "settings $?"
echo "sysfs-speed $($B cat /sys/class/net/eth0/speed) duplex $($B cat /sys/class/net/eth0/duplex)"
$B cat /sys/class/net/lo/speed 2>/dev/null
echo "sysfs-lo-speed $?"
$E -s eth0 wol g
echo "wol-set $?"
$E eth0 | $B grep 'Wake-on'
$E -P eth0
echo "permaddr $?"
$E -k eth0 | $B head -4
echo "features $?"
echo "user-$($B su -s /bin/sh tester -c "$E -i eth0" | $B head -1)"
$B su -s /bin/sh tester -c "/usr/bin/strace -e trace=ioctl -e signal=none $E -E eth0 magic 0x8139 offset 0x41 value 0x5a" 2>&1 | $B grep SIOCETHTOOL
$B su -s /bin/sh tester -c "$E -s eth0 msglvl 0x1" >/tmp/user-set 2>&1
echo "user-settings-refused $($B grep -c 'Operation not permitted' /tmp/user-set)"
echo "msglvl-after-user $($E eth0 | $B grep -c 'message level: 0x00000015')"
echo ethtool-ioctl-done
