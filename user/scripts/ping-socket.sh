#!/bin/sh
# Debian's iputils ping as an unprivileged user: without raw-socket rights
# it opens an ICMP datagram socket, which the start group range refuses;
# once every group may, the echo request over lo is answered.  A policy
# rule on ICMP type 8 refuses it.
B=/bin/busybox
$B mkdir -p /proc /sys /etc /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B ip link set lo up
echo 'root:x:0:0:root:/:/bin/sh' >/etc/passwd
echo 'pinger:x:1000:1000:pinger:/:/bin/sh' >>/etc/passwd
echo 'root:x:0:' >/etc/group
echo 'pinger:x:1000:' >>/etc/group
echo "range $($B cat /proc/sys/net/ipv4/ping_group_range)"
$B su -s /bin/sh pinger -c '/bin/ping -4 -c 1 -W 2 127.0.0.1' >/tmp/refused.txt 2>&1
echo "refused $?"
$B cat /tmp/refused.txt
echo "0 2147483647" >/proc/sys/net/ipv4/ping_group_range
echo "range $($B cat /proc/sys/net/ipv4/ping_group_range)"
$B su -s /bin/sh pinger -c '/bin/ping -4 -c 1 -W 5 127.0.0.1'
echo "answered $?"
# Policy rules read an echo request's ICMP type and code in its port
# fields: a rule for type 8 refuses the request, and with the rule
# gone it is answered again.
/sbin/ip rule add pref 5 lookup local
/sbin/ip rule del pref 0
/sbin/ip rule add pref 1 ipproto 1 sport 8 prohibit
echo "rule $?"
$B su -s /bin/sh pinger -c '/bin/ping -4 -c 1 -W 2 127.0.0.1' >/tmp/ruled.txt 2>&1
echo "ruled $?"
$B cat /tmp/ruled.txt
/sbin/ip rule del pref 1
$B su -s /bin/sh pinger -c '/bin/ping -4 -c 1 -W 5 127.0.0.1' >/dev/null 2>&1
echo "unruled $?"
echo "ping-socket-done"
