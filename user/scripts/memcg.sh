#!/bin/sh
# The memory controller through busybox, run as the first program at
# 128 MiB:
#   v2: with swap on QEMU pc's IDE disk (a host mkswap image, sda): the
#       cgroup2 "memory.*" files of a new group, their limits and refusals;
#       a patterned hog of twice memory.max in the group, held to the limit
#       by reclaim into swap and reading every byte back.
#   v1: the first hierarchy's files on a "memory" mount.  (A group the
#       unified hierarchy charged pages to outlives its rmdir while they
#       are charged, and keeps the controller there.)
B=/bin/busybox
export PATH=/bin
$B mkdir -p /proc /sys /dev /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
case $1 in
v2)
n=0
while [ ! -e /sys/block/sda ] && [ $n -lt 100 ]; do $B sleep 0.1; n=$((n + 1)); done
$B mknod /dev/sda b 8 0
$B swapon /dev/sda && echo "swapon=0"
$B mount -t cgroup2 none /sys/fs/cgroup
cd /sys/fs/cgroup
echo "root-controllers=$(cat cgroup.controllers)"
echo "root-memory-files=$($B ls -d memory.* | $B tr '\n' ' ')"
echo +memory > cgroup.subtree_control
echo "subtree=$(cat cgroup.subtree_control)"
$B mkdir g
echo "g-memory-files=$($B ls -d g/memory.* | $B sed 's|g/||' | $B tr '\n' ' ')"
echo "max-new=$(cat g/memory.max) high-new=$(cat g/memory.high) min-new=$(cat g/memory.min)"
echo 1M > g/memory.max
echo "max-1M=$(cat g/memory.max)"
echo bogus > g/memory.max 2>/dev/null
echo "max-bogus=$?"
echo 2 > g/memory.oom.group 2>/dev/null
echo "oom-group-2=$?"
echo 0x1 > g/memory.oom.group
echo "oom-group=$(cat g/memory.oom.group)"
echo 0 > g/memory.oom.group
echo "swap-max-new=$(cat g/memory.swap.max)"
echo "events-new=$(cat g/memory.events | $B tr '\n' ' ')"
# The hog in the group: twice the limit, pushed into swap by the group's
# own reclaim; every byte reads back.
echo 16M > g/memory.max
sh -c 'echo $$ > /sys/fs/cgroup/g/cgroup.procs; exec /t/swap_hog 32'
echo "hog-status=$?"
echo "peak-held=$([ $(cat g/memory.current) -le 16777216 ] && echo yes)"
echo "max-events=$([ $($B awk '$1 == "max" { print $2 }' g/memory.events) -gt 0 ] && echo counted)"
echo "swap-used=$([ $($B awk '$1 == "pgscan" { print $2 }' g/memory.stat) -gt 0 ] && echo scanned)"
echo "stat-keys=$($B awk '{ printf "%s ", $1 }' g/memory.stat)"
# A high limit below the usage returns at once.
sh -c 'echo $$ > /sys/fs/cgroup/g/cgroup.procs; exec /t/swap_hog 8' > /dev/null
echo 4K > g/memory.high
echo "high-write=$?"
echo max > g/memory.high
$B rmdir g
echo "rmdir=$?"
  ;;
v1)
$B mkdir -p /tmp/v1
$B mount -t cgroup -o memory none /tmp/v1
echo "v1-mount=$?"
cd /tmp/v1
$B mkdir a
echo "v1-files=$($B ls -d a/memory.* | $B sed 's|a/||' | $B tr '\n' ' ')"
echo 100000 > a/memory.limit_in_bytes
echo "limit-100000=$(cat a/memory.limit_in_bytes)"
echo -1 > a/memory.limit_in_bytes
echo "limit-unlimited=$(cat a/memory.limit_in_bytes)"
echo 5 > a/memory.move_charge_at_immigrate 2>/dev/null
echo "move-charge-5=$?"
echo 3 > a/memory.move_charge_at_immigrate
echo "move-charge=$(cat a/memory.move_charge_at_immigrate)"
echo 1M > memory.limit_in_bytes 2>/dev/null
echo "root-limit=$?"
echo 1 > memory.force_empty 2>/dev/null
echo "root-force-empty=$?"
echo 1 > memory.oom_control 2>/dev/null
echo "root-oom-control=$?"
echo 30 > memory.swappiness
echo "root-swappiness=$(cat /proc/sys/vm/swappiness)"
echo 60 > memory.swappiness
echo "oom-control=$(cat a/memory.oom_control | $B tr '\n' ' ')"
echo "use-hierarchy=$(cat memory.use_hierarchy) $(cat a/memory.use_hierarchy)"
echo "v1-stat-swap=$($B grep -c '^swap ' a/memory.stat)"
$B rmdir a
cd /
$B umount /tmp/v1
  ;;
esac
echo "memcg-done"
