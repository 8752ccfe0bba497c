#!/bin/sh
# Debian's iputils ping over IPv6 as an unprivileged user: its ICMPv6
# datagram socket is refused by the start group range; once every group
# may open one, the echo request to ::1 is answered and /proc/net/icmp6
# lists the socket meanwhile.
B=/bin/busybox
$B mkdir -p /proc /sys /etc /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B ip link set lo up
echo 'root:x:0:0:root:/:/bin/sh' >/etc/passwd
echo 'pinger:x:1000:1000:pinger:/:/bin/sh' >>/etc/passwd
echo 'root:x:0:' >/etc/group
echo 'pinger:x:1000:' >>/etc/group
$B su -s /bin/sh pinger -c '/bin/ping -6 -c 1 -W 2 ::1' >/tmp/refused.txt 2>&1
echo "refused $?"
$B cat /tmp/refused.txt
echo "0 2147483647" >/proc/sys/net/ipv4/ping_group_range
$B su -s /bin/sh pinger -c '/bin/ping -6 -c 2 -W 5 ::1'
echo "answered $?"
$B head -1 /proc/net/icmp6 | $B sed 's/ *$//; s/^/icmp6: /'
echo "ping6-socket-done"
