#!/bin/sh
# Debian's iproute2 and pciutils beside busybox: `ip link set eth0 up`
# brings the RTL-8139C+ up, busybox's `ip link` and /proc/net/dev show it,
# and lspci reads every function from sysfs, the configuration space cut
# to the standard header for a second user.
B=/bin/busybox
$B mkdir -p /proc /sys /tmp /etc
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
echo "root:x:0:0:root:/root:/bin/sh" >/etc/passwd
echo "user:x:1000:1000:user:/tmp:/bin/sh" >>/etc/passwd
echo "root:x:0:" >/etc/group
echo "user:x:1000:" >>/etc/group
export PATH=/usr/bin:/bin
/bin/ip link set eth0 up
echo ip-status $?
$B sleep 1
$B ip link
$B grep -c 'eth0:' /proc/net/dev | $B sed 's/^/proc-net-dev-eth0 /'
sysfs=$($B ls /sys/bus/pci/devices | $B wc -l)
listed=$(lspci -n | $B wc -l)
echo "functions sysfs $sysfs lspci $listed"
[ "$sysfs" -gt 0 ] && [ "$sysfs" = "$listed" ] && echo lspci-lists-every-function
d=/sys/bus/pci/devices/0000:00:03.0
echo "attrs $($B cat $d/vendor $d/device $d/class $d/revision $d/driver_override $d/msi_bus $d/enable | $B tr '\n' ' ')"
echo resource-lines $($B wc -l <$d/resource)
$B cat $d/modalias
echo 0 >$d/enable 2>/dev/null || echo enable-busy
lspci -nn -vv -xxx -s 00:03.0 >/tmp/root.txt
echo lspci-status $?
$B head -1 /tmp/root.txt
echo root-config-lines $($B grep -c '^[0-9a-f]0: ' /tmp/root.txt)
$B su user -s /bin/sh -c 'lspci -nn -vv -xxx -s 00:03.0' >/tmp/user.txt 2>&1
echo user-config-lines $($B grep -c '^[0-9a-f]0: ' /tmp/user.txt)
echo net-peers-done
