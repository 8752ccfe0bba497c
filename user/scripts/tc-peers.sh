#!/bin/sh
# Debian's tc (called by path: the shell prefers its own applets) against
# the qdisc kinds: eth0 (the RTL-8139C+) comes up with fq_codel and lo with
# noqueue; replacing the root with fq_codel options,
# pfifo, bfifo, blackhole and pfifo with a size table or a rate estimator,
# deleting it (fq_codel comes back), counters,
# classes, an unknown kind that asks the module loader for "sch_xyz", an
# unprivileged user refused, and /proc/net/psched.
B=/bin/busybox
$B mkdir -p /proc /sys /tmp /etc
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
echo "root:x:0:0:root:/root:/bin/sh" >/etc/passwd
echo "user:x:1000:1000:user:/tmp:/bin/sh" >>/etc/passwd
echo "root:x:0:" >/etc/group
echo "user:x:1000:" >>/etc/group
export PATH=/usr/bin:/bin:/sbin
/bin/ip link set lo up
/bin/ip link set eth0 up
$B sleep 1
show() { /sbin/tc qdisc show dev "$1" | $B sed "s/^/$2 /"; }
show eth0 up
show lo lo
/sbin/tc qdisc replace dev eth0 root fq_codel limit 100 target 2ms
echo replace-fq_codel $?
show eth0 fq_codel
/sbin/tc qdisc replace dev eth0 root pfifo limit 50
echo replace-pfifo $?
show eth0 pfifo
/sbin/tc qdisc replace dev eth0 root bfifo limit 10000
echo replace-bfifo $?
show eth0 bfifo
/sbin/tc qdisc replace dev eth0 root blackhole
echo replace-blackhole $?
show eth0 blackhole
/sbin/tc qdisc replace dev eth0 root stab overhead 24 linklayer ethernet pfifo limit 20
echo replace-stab $?
/sbin/tc -d qdisc show dev eth0 | $B tr '\n' ' ' | $B sed 's/^/stab /'
echo
# The same kind again: a change of 8005, which gains an estimator and drops
# its size table.
/sbin/tc qdisc replace dev eth0 root est 1sec 8sec pfifo limit 30
echo replace-est $?
/sbin/tc -s qdisc show dev eth0 | $B tr '\n' ' ' | $B sed 's/^/est /'
echo
/sbin/tc qdisc del dev eth0 root
echo del $?
show eth0 back
/sbin/tc -s qdisc show dev eth0 | $B sed 's/^/stats /'
/sbin/tc class show dev eth0 | $B sed 's/^/class /'
echo classes-status $?
# Refusals: a named root without replace, the default root (handle 0)
# deleted, mq on one queue, a child below a classless qdisc, the request
# steps' own refusals, a change that would have to create.
/sbin/tc qdisc del dev eth0 root 2>&1 | $B sed 's/^/del-default /'
/sbin/tc qdisc add dev eth0 root handle 1: pfifo
/sbin/tc qdisc add dev eth0 root handle 2: pfifo 2>&1 | $B sed 's/^/add-over /'
/sbin/tc qdisc change dev eth0 root handle 1: pfifo limit 7
show eth0 changed
/sbin/tc qdisc add dev eth0 parent 1:1 pfifo 2>&1 | $B sed 's/^/child /'
# Refusals of requests naming the root 1:, one line each.
refuse() { what=$1; shift; /sbin/tc qdisc "$@" 2>&1 | $B sed "s/^/refuse-$what /"; }
refuse excl add dev eth0 root handle 1: pfifo
refuse kind change dev eth0 root handle 1: bfifo
refuse missing change dev eth0 handle 9: pfifo
refuse zero change dev eth0 pfifo
refuse parent add dev eth0 parent 7:1 pfifo
refuse classid del dev eth0 handle 1:
refuse handle del dev eth0 root handle 2:
refuse del-parent del dev eth0 parent 5:1
/sbin/tc qdisc replace dev eth0 root mq 2>&1 | $B sed 's/^/mq /'
/sbin/tc qdisc del dev eth0 root
refuse create change dev eth0 root pfifo
/sbin/tc qdisc add dev eth0 root xyz 2>&1 | $B sed 's/^/unknown /'
# Sixteen characters: no kind's name, and no module asked for.
refuse long add dev eth0 root abcdefghijklmnop
$B grep -c 'sch_xyz' /modprobe.log | $B sed 's/^/modprobe-log /'
$B su user -s /bin/sh -c '/sbin/tc qdisc replace dev eth0 root pfifo' 2>&1 | $B sed 's/^/user /'
$B cat /proc/net/psched | $B sed 's/^/psched /'
echo tc-peers-done
