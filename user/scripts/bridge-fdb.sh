#!/bin/sh
# Debian's iproute2 "bridge" and "ip -s link" on eth0 (RTL-8139C+): a
# static forwarding-database entry added to the device itself is listed
# back as "self permanent" and goes away again, the bridge-port dump of a
# system without bridges is empty, and the statistics come from type-94
# requests ("ip -s link" reads them from the link message).
B=/bin/busybox
IP=/sbin/ip
BR=/sbin/bridge
$B mkdir -p /proc
$B mount -t proc proc /proc
$IP link set eth0 up
$BR fdb add 01:80:c2:00:00:0e dev eth0 self permanent
echo "fdb-add $?"
$BR fdb show dev eth0
echo "fdb-show $?"
$BR fdb add 01:80:c2:00:00:0e dev eth0 self permanent 2>&1
echo "fdb-add-again $?"
$BR fdb del 01:80:c2:00:00:0e dev eth0 self permanent
echo "fdb-del $?"
echo "fdb-after-del $($BR fdb show dev eth0 | $B grep -c 01:80:c2:00:00:0e)"
echo "link-lines $($BR link show | $B wc -l)"
$BR link show
echo "bridge-link $?"
$IP -s link show dev eth0
echo "ip-s-link $?"
/usr/bin/strace -e trace=sendmsg $IP stats show dev eth0 group link 2>&1
echo "ip-stats-show $?"
$IP stats show group link | $B grep -c ": group link$"
echo "ip-stats-dump $?"
echo bridge-fdb-done
