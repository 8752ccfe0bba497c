#!/bin/sh
# Policy routing rules through Debian's iproute2: the three rules a
# namespace starts with, a source rule that steers route lookups into a
# table of its own and goes again, a prohibit rule, the refusals of bad
# requests, and a gateway checked through a rule on iif lo.
B=/bin/busybox
IP=/sbin/ip
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$IP link set lo up
for a in 10.1.0.2/24 10.2.0.2/24 192.0.2.2/24; do $IP addr add $a dev lo; done
$IP rule | $B sed 's/^/start: /'
$IP route add 198.51.100.0/24 via 192.0.2.1 2>&1
echo "main-add $?"
$IP route show table main | $B sed 's/^/main: /'
$IP route get 198.51.100.7 from 10.1.0.2 | $B head -1 | $B sed 's/^/before: /'
$IP rule add from 10.1.0.2 table 100
echo "rule-add $?"
$IP route add 198.51.100.0/24 via 10.2.0.1 table 100 2>&1
echo "route-add $?"
$IP rule | $B sed 's/^/rules: /'
$IP route get 198.51.100.7 from 10.1.0.2 | $B head -1 | $B sed 's/^/steered: /'
$IP route get 198.51.100.7 from 10.2.0.2 | $B head -1 | $B sed 's/^/other: /'
# Local addresses still answer: the local table kept its routes.
$IP route get 10.1.0.2 | $B head -1 | $B sed 's/^/local: /'
$IP rule add to 203.0.113.9 prohibit pref 50
$IP route get 203.0.113.9 2>&1 | $B sed 's/^/prohibit: /'
$IP rule del pref 50
$IP rule add from 10.1.0.2 tos 0x03 table 101 2>&1 | $B sed 's/^/tos: /'
$IP rule add pref 200 goto 100 2>&1 | $B sed 's/^/backward: /'
$IP rule del from 10.1.0.2 table 100
echo "rule-del $?"
$IP rule del from 10.1.0.2 table 100 2>&1 | $B sed 's/^/again: /'
$IP route get 198.51.100.7 from 10.1.0.2 | $B head -1 | $B sed 's/^/after: /'
# A gateway is checked as this host's own traffic, from lo: a rule on "iif
# lo" leads the check into its table.
$IP route add 10.9.0.0/16 dev lo table 102
$IP rule add iif lo lookup 102 pref 300
$IP route add 198.18.5.0/24 via 10.9.0.1 2>&1 | $B sed 's/^/gw-iif: /'
$IP route show 198.18.5.0/24 | $B sed 's/^/gw-iif-route: /'
$IP rule del pref 300
$IP rule | $B sed 's/^/end: /'
echo "rules-done"
