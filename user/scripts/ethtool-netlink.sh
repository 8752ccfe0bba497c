#!/bin/sh
# Debian's ethtool on eth0 (RTL-8139C+) over the "ethtool" generic-netlink
# family: link modes and state, features shown and changed, wake-on-LAN set
# and shown back, a monitor seeing a change made by another process, and an
# unprivileged user who may read but not change.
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
$E eth0
echo "settings $?"
echo "settings-ioctls $(/usr/bin/strace -f -e trace=ioctl -e signal=none $E eth0 2>&1 >/dev/null | $B grep -c SIOCETHTOOL)"
$E -k eth0 | $B grep -E '^(rx-checksumming|rx-vlan-offload|netns-local):'
echo "features $?"
$E -K eth0 rx off
echo "features-set $?"
$E -k eth0 | $B grep '^rx-checksumming:'
$E -K eth0 netns-local on 2>&1
echo "features-fixed $?"
$E -s eth0 wol g
echo "wol-set $?"
$E eth0 | $B grep 'Wake-on'
$E -s eth0 wol s 2>&1
echo "wol-unsupported $?"
$E -s eth0 wol g sopass 11:22:33:44:55:66 2>&1
echo "wol-password $?"
# A monitor in the background; changes are made until it has reported one.
$E --monitor >/tmp/monitor 2>&1 &
MON=$!
i=0
while [ $i -lt 200 ]; do
  $E -s eth0 msglvl $((i % 2 + 4))
  $B grep -q 'message level' /tmp/monitor && break
  i=$((i + 1))
done
$B kill $MON
$B grep -m1 -A1 'Settings for eth0' /tmp/monitor
$B grep -m1 'message level' /tmp/monitor
echo "user-$($B su -s /bin/sh tester -c "$E eth0" 2>&1 | $B grep -E 'Speed|Link detected')"
echo "user-features-$($B su -s /bin/sh tester -c "$E -k eth0" | $B grep '^rx-checksumming')"
$B su -s /bin/sh tester -c "$E -s eth0 msglvl 0x1" 2>&1
echo "user-msglvl-set $?"
$B su -s /bin/sh tester -c "$E -s eth0 wol d" 2>&1
echo "user-wol-set $?"
$E eth0 | $B grep -E 'Wake-on: |Current message level'
echo ethtool-netlink-done
