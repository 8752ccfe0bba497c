#!/bin/sh
# Socket programs of a control group over QEMU's user network (the host
# runs a greeter on its 127.0.0.1:80, which is 10.0.2.2:80 here): a connect
# program sends nc's connection for 10.9.9.9 port 80 to 10.0.2.2, and a
# socket-operations program counts the connection's TCP events into a map
# (read back with bpftool map dump: the established event and its state,
# the move to FIN-WAIT-1, options written and received segments shown to
# it) and writes its own TCP option into the connection's segments (the rig
# finds it in the dump of eth0), and keeps a value in the socket storage
# of each established connection.
B=/bin/busybox
T=/sbin/bpftool
F=/sys/fs/bpf
$B mkdir -p /proc /sys /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
$B mount -t bpf bpf $F
$B mkdir -p /sys/fs/cgroup
$B mount -t cgroup2 none /sys/fs/cgroup
$B mkdir /sys/fs/cgroup/g
$B ip link set lo up
$B ip link set eth0 up
$B ip addr add 10.0.2.15/24 dev eth0
$B ip route add default via 10.0.2.2
echo "eth0-up $?"

$T prog load /t/connect4.o $F/c4; echo "load-connect4 $?"
$T prog load /t/sockops.o $F/ops pinmaps $F/opsmaps; echo "load-sockops $?"
$T cgroup attach /sys/fs/cgroup/g connect4 pinned $F/c4; echo "attach-connect4 $?"
$T cgroup attach /sys/fs/cgroup/g sock_ops pinned $F/ops; echo "attach-sockops $?"
$B sh -c "echo \$\$ > /sys/fs/cgroup/g/cgroup.procs; echo hi | $B nc 10.9.9.9 80"; echo "nc-in-g $?"
$T -j map dump pinned $F/opsmaps/events; echo
echo "dump $?"
# Outside the group nothing is rewritten and no event is counted.
echo hi | $B timeout 5 $B nc 10.9.9.9 80; echo "nc-outside $?"
$T -j map dump pinned $F/opsmaps/events; echo
# The program's socket storage, read back by descriptor inside the group;
# its keys cannot be walked, so a dump of it fails without harm.
$B sh -c "echo \$\$ > /sys/fs/cgroup/g/cgroup.procs; exec /t/sockops_storage"; echo "store-run $?"
$T map dump pinned $F/opsmaps/store; echo "store-dump $?"
$T cgroup detach /sys/fs/cgroup/g connect4 pinned $F/c4; echo "detach-connect4 $?"
echo "bpf-sock-done"
