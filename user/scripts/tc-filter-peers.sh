#!/bin/sh
# Debian's tc driving filters, chains and actions through the test kinds
# "matchall" and "gact" (registered with "tc_test_kinds" on the command
# line) on eth0's fq_codel: a filter steering to a class and its dump, a
# stand-alone action shared by a filter, refused deletes and gets, a flush
# that meets a bound action, chains, and an unknown kind that asks the
# module loader for "cls_xyz".  The kinds log the attributes tc sends.
B=/bin/busybox
$B mkdir -p /proc /sys /tmp /etc
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
export PATH=/usr/bin:/bin:/sbin
TC=/sbin/tc
/bin/ip link set eth0 up
$TC filter add dev eth0 parent 1: protocol ip prio 1 matchall classid 1:7 action gact pass 2>&1 | $B sed 's/^/no-handle /'
$TC qdisc replace dev eth0 root handle 1: fq_codel
echo handle $?
$TC filter add dev eth0 parent 1: protocol ip prio 1 matchall classid 1:7 action gact pass
echo filter-add $?
$TC filter show dev eth0 | $B sed 's/^/fshow /'
$TC filter get dev eth0 parent 1: protocol ip prio 1 handle 1 matchall | $B sed 's/^/fget /'
$TC filter del dev eth0 parent 1: protocol ip prio 1
echo filter-del $?
$TC filter show dev eth0 | $B wc -l | $B sed 's/^/after-del /'
$TC actions add action gact drop index 2
echo act-add-2 $?
$TC actions add action gact pass index 5
echo act-add-5 $?
$TC filter add dev eth0 parent 1: protocol ip prio 2 matchall action gact index 5
echo bind-5 $?
$TC -s actions ls action gact | $B sed 's/^/als /'
$TC actions del action gact index 5 2>&1 | $B sed 's/^/del-bound /'
$TC actions get action gact index 9 2>&1 | $B sed 's/^/get-missing /'
$TC actions flush action gact 2>&1 | $B sed 's/^/flush1 /'
$TC filter del dev eth0 parent 1: protocol ip prio 2
echo filter-del-2 $?
$TC actions ls action gact | $B sed 's/^/survivor /'
$TC actions flush action gact 2>&1 | $B sed 's/^/flush2 /'
$TC actions ls action gact | $B wc -l | $B sed 's/^/after-flush /'
$TC chain add dev eth0 parent 1: chain 3
echo chain-add $?
$TC chain add dev eth0 parent 1: chain 3 2>&1 | $B sed 's/^/chain-again /'
$TC chain show dev eth0 | $B sed 's/^/cshow /'
$TC chain get dev eth0 parent 1: chain 3 | $B sed 's/^/cget /'
$TC chain del dev eth0 parent 1: chain 3
echo chain-del $?
$TC chain get dev eth0 parent 1: chain 3 2>&1 | $B sed 's/^/cget-gone /'
$TC filter add dev eth0 parent 1: protocol ip prio 4 xyz 2>&1 | $B sed 's/^/unknown /'
$B grep -c 'cls_xyz' /modprobe.log | $B sed 's/^/modprobe-log /'
$B dmesg | $B grep -E 'matchall:|gact:' | $B sed 's/^.*] /log /'
echo tc-filter-peers-done
