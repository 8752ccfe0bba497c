#!/bin/sh
# Debian's devlink (iproute2) manages the test devlink device
# "platform/devlink_test" end to end while "devlink monitor" listens: the
# instance and its ports, parameters, the health reporter, a region's
# snapshots, traps, the shared buffer, resources, dpipe tables, device
# information and flashing, a reload into the namespace "ns1" and back,
# and back from "ns2" when that namespace goes away (a failing reload says
# so); an unprivileged user reads but may not change; ethtool -i on a port shows
# the running firmware versions devlink reports, and ethtool -f flashes
# through devlink.
B=/bin/busybox
DL=/sbin/devlink
IP=/sbin/ip
D=platform/devlink_test
$B mkdir -p /proc /sys /tmp /run /var /etc
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t tmpfs tmpfs /tmp
$B mount -t tmpfs tmpfs /run
$B ln -s /run /var/run
echo 'root:x:0:0:root:/:/bin/sh' >/etc/passwd
echo 'tester:x:1000:1000:tester:/:/bin/sh' >>/etc/passwd
echo 'root:x:0:' >/etc/group
echo 'tester:x:1000:' >>/etc/group
$DL monitor >/tmp/monitor 2>&1 &
M=$!
# The listener is there once a generic socket (protocol 16) has joined a group.
. /t/netlink-listener.sh
listener_joined 16
$DL dev show
echo "dev-show $?"
$DL port show
echo "port-show $?"
$DL port show $D/1
$DL -j port show $D/0
echo
echo "phys-port-name $($B cat /sys/class/net/dlt0/phys_port_name)" \
  "switch-id $($B cat /sys/class/net/dlt0/phys_switch_id)"
$DL port split $D/0 count 3
echo "split-3 $?"
$DL port split $D/0 count 2
echo "split-2 $?"
$DL dev param show
echo "param-show $?"
$DL dev param set $D name test_str value world cmode runtime
echo "param-set $?"
$DL dev param set $D name test_bool value true cmode runtime
echo "param-bool $?"
$DL dev param set $D name max_macs value 128 cmode driverinit
echo "param-driverinit $?"
$DL dev param set $D name max_macs value 128 cmode permanent
echo "param-permanent $?"
$DL dev param show $D name test_str
$DL dev param show $D name max_macs
$DL health show
echo "health-show $?"
$DL health diagnose $D reporter dummy
echo "diagnose $?"
$DL health test $D reporter dummy
echo "health-test $?"
$DL health show $D reporter dummy
$DL health dump show $D reporter dummy
echo "dump-show $?"
$DL health dump clear $D reporter dummy
echo "dump-clear $?"
$DL health recover $D reporter dummy
echo "recover $?"
$DL health set $D reporter dummy grace_period 5000 auto_recover false
echo "health-set $?"
$DL health show $D reporter dummy
$DL region show
echo "region-show $?"
$DL region new $D/dummy
echo "region-new $?"
$DL region new $D/dummy snapshot 7
echo "region-new-7 $?"
$DL region show $D/dummy
$DL region read $D/dummy snapshot 7 address 100 length 20
echo "region-read $?"
$DL region dump $D/dummy snapshot 0 | $B tail -2
echo "region-dump $?"
$DL region del $D/dummy snapshot 0
echo "region-del $?"
$DL region show $D/dummy
$DL trap show
echo "trap-show $?"
$DL trap set $D trap source_mac_is_multicast action trap
echo "trap-set $?"
$DL trap set $D trap stp action drop
echo "trap-set-control $?"
$DL trap show $D trap source_mac_is_multicast
$DL trap group show
echo "trap-group-show $?"
$DL trap policer show
$DL trap policer set $D policer 1 rate 2000 burst 256
echo "policer-set $?"
$DL trap policer set $D policer 1 rate 200000
echo "policer-too-fast $?"
$DL trap policer show $D policer 1
$DL sb show
echo "sb-show $?"
$DL sb pool show
$DL sb pool set $D pool 1 size 4096 thtype static
echo "sb-pool-set $?"
$DL sb pool set $D pool 4 size 4096 thtype static
echo "sb-pool-bad $?"
$DL sb pool show $D pool 1
$DL sb port pool set $D/1 pool 0 th 33
echo "sb-port-pool-set $?"
$DL -n sb port pool show $D/1 pool 0
echo "port-pool-show $?"
$DL port show dlt1
$DL sb tc bind set $D/0 tc 1 type egress pool 3 th 9
echo "sb-tc-set $?"
$DL -n sb tc bind show $D/0 tc 1 type egress
# Named by interface, the port map is loaded before the request goes out;
# devlink loads it lazily from inside a reply otherwise, on the same socket
# and buffer, and misreads the rest of that reply (hence -n above).
$DL sb port pool show dlt1 pool 0
echo "port-pool-by-name $?"
$DL sb tc bind show dlt0 tc 1 type egress
echo "tc-bind-by-name $?"
$DL resource show $D
echo "resource-show $?"
$DL resource set $D path /test_resource/test_child size 2000
echo "resource-set $?"
$DL resource show $D
$DL dpipe table show $D
echo "dpipe-show $?"
$DL dpipe table dump $D name test_table
echo "dpipe-dump $?"
$DL dpipe header show $D
echo "dpipe-header $?"
$DL dev info
echo "dev-info $?"
$DL dev flash $D file nolvo-fw.bin component fw.mgmt
echo "flash $?"
/sbin/ethtool -i dlt0
echo "ethtool-i $?"
/sbin/ethtool -f dlt1 nolvo-fw2.bin
echo "ethtool-f $?"
# Unprivileged: reading works, changing and the administrator's reads are refused.
$B su -s /bin/sh tester -c "$DL dev show" 2>&1
$B su -s /bin/sh tester -c "$DL dev param set $D name test_bool value false cmode runtime" 2>/tmp/user-set
echo "user-param-set $? $($B cat /tmp/user-set)"
$B su -s /bin/sh tester -c "$DL region show" >/tmp/user-region 2>&1
echo "user-region-show $? $($B head -1 /tmp/user-region)"
# The resource tree must be consistent before a reload.
$DL resource set $D path /test_resource/test_child size 512
$DL resource set $D path /test_resource size 1024
$IP netns add ns1
echo "netns-add $?"
$DL dev reload $D netns ns1
echo "reload-ns1 $?"
$DL dev show
echo "after-reload-lines $($DL dev show | $B wc -l)"
$IP netns exec ns1 $DL dev show
$IP netns exec ns1 $IP -o link show dlt0 | $B cut -d' ' -f2
$IP netns exec ns1 $DL dev reload $D netns 1
echo "reload-back $?"
$DL dev show -s
$DL dev reload $D action fw_activate limit no_reset
echo "reload-fw $?"
$DL dev reload $D action driver_reinit limit no_reset
echo "reload-invalid $?"
$IP -o link show dlt1 | $B cut -d' ' -f2
# A namespace that goes away hands its instance back; a failing reload says so.
$IP netns add ns2
$DL dev reload $D netns ns2
echo "reload-ns2 $?"
$IP netns exec ns2 $DL dev param set $D name fail_reload value true cmode driverinit
echo "fail-set $?"
$IP netns del ns2
for i in 1 2 3 4 5 6 7 8 9 10; do
  $B dmesg | $B grep -q 'Failed to reload devlink instance' && break
  $B sleep 1
done
$B dmesg | $B grep -o 'Failed to reload devlink instance into init_net'
$DL dev show
$DL dev param set $D name fail_reload value false cmode driverinit
$DL dev reload $D
echo "reload-recovered $?"
$IP -o link show dlt0 | $B cut -d' ' -f2
$B sleep 1
$B kill $M
$B sed 's/^/monitor: /' /tmp/monitor
echo devlink-peers-done
