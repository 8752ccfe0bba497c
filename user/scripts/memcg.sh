#!/bin/sh
# The memory controller through busybox, run as the first program at
# 128 MiB:
# with swap on QEMU pc's IDE disk (a host mkswap image, sda):
#   v2: the cgroup2 "memory.*" files of a new group, their limits and
#       refusals; a patterned hog of twice memory.max in the group, held to
#       the limit by reclaim into swap and reading every byte back; the
#       group's OOM kill of a hog kept off swap, memory.oom.group, and
#       memory.high throttling without a kill; a group's pages swapped
#       out from outside it are written for the group's block group.
#   v1: the first hierarchy's files on a "memory" mount and notifications
#       through cgroup.event_control.  (A group the
#       unified hierarchy charged pages to outlives its rmdir while they
#       are charged, and keeps the controller there.)
B=/bin/busybox
export PATH=/bin
$B mkdir -p /proc /sys /dev /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
n=0
while [ ! -e /sys/block/sda ] && [ $n -lt 100 ]; do $B sleep 0.1; n=$((n + 1)); done
$B mknod /dev/sda b 8 0
$B swapon /dev/sda && echo "swapon=0"
case $1 in
v2)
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
# The group's own OOM: a hog in a group held to 16M and kept off swap is
# killed by the group's OOM kill; the shell outside goes on.
$B mkdir o
echo 16M > o/memory.max
echo 0 > o/memory.swap.max
sh -c 'echo $$ > /sys/fs/cgroup/o/cgroup.procs; exec /t/hog'
echo "hog-status=$?"
echo "oom-events=$($B awk '$1 == "oom_kill" || $1 == "oom" { printf "%s %s ", $1, ($2 > 0) }' o/memory.events)"
echo "swap-kept-off=$(cat o/memory.swap.current)"
echo "shell-survives"
# memory.oom.group: the whole group goes with the hog.
$B mkdir p
echo 16M > p/memory.max
echo 0 > p/memory.swap.max
echo 1 > p/memory.oom.group
sh -c 'echo $$ > /sys/fs/cgroup/p/cgroup.procs; sleep 60 & sleep 60 & exec /t/hog'
echo "group-hog-status=$?"
n=0
while [ -n "$(cat p/cgroup.procs)" ] && [ $n -lt 20 ]; do $B sleep 0.2; n=$((n + 1)); done
echo "group-left=$(cat p/cgroup.procs | $B wc -l)"
# memory.high throttles by reclaim without a kill.
$B mkdir h
echo 8M > h/memory.high
sh -c 'echo $$ > /sys/fs/cgroup/h/cgroup.procs; exec /t/swap_hog 24'
echo "high-hog-status=$?"
echo "high-events=$($B awk '$1 == "high" { print ($2 > 0) }' h/memory.events) oom-kills=$($B awk '$1 == "oom_kill" { print $2 }' h/memory.events)"
# A group's pages swapped out by reclaim from outside the group are written
# for the group's block group: a holder in s keeps 32 MB, a hog in the
# root group pushes it out to swap.
echo +io > cgroup.subtree_control
$B mkdir s
# The holder says through a fifo that it holds its 32 MB, however long a
# loaded host takes to build them, and then waits on another, allocating
# (and reclaiming) nothing.
$B mkfifo /tmp/s-held /tmp/s-go
sh -c 'echo $$ > /sys/fs/cgroup/s/cgroup.procs; x=$('$B' head -c 32000000 /dev/zero | '$B' tr "\0" a); echo held > /tmp/s-held; read go < /tmp/s-go' &
holder=$!
read held < /tmp/s-held
/t/swap_hog 64 > /dev/null
echo "s-swapped=$([ $($B awk '$1 == "pgsteal" { print $2 }' s/memory.stat) -gt 0 ] && echo yes)"
sw=$($B grep '^8:0 ' s/io.stat | $B sed 's/.* wbytes=\([0-9]*\).*/\1/')
echo "s-swap-wbytes=${sw:-0}"
[ "${sw:-0}" -gt 0 ] && echo "swap-out-charged-to-group"
echo go > /tmp/s-go
wait $holder
  ;;
v1)
$B mkdir -p /tmp/v1
$B mount -t cgroup -o memory none /tmp/v1
echo "v1-mount=$?"
cd /tmp/v1
$B mkdir a
# Notifications: a usage threshold crossed, a pressure level seen during
# the group's reclaim, and a registration naming the statistics file.
echo 8M > a/memory.limit_in_bytes
sh -c 'echo $$ > /tmp/v1/a/cgroup.procs; exec /t/memcg_notify /tmp/v1/a memory.usage_in_bytes 2M 4'
sh -c 'echo $$ > /tmp/v1/a/cgroup.procs; exec /t/memcg_notify /tmp/v1/a memory.pressure_level low 16'
/t/memcg_notify /tmp/v1/a memory.stat "" 0
echo -1 > a/memory.limit_in_bytes
# Charge moving: a shell holding 2 MB takes its charges along into a group
# with move_charge_at_immigrate 3, not into one with 0.
$B mkdir c d e
echo 3 > d/memory.move_charge_at_immigrate
# Each holder says through a fifo of its own that it holds its 2 MB, however
# long a loaded host takes to build them: one still building when moved
# would charge the rest to its new group.
$B mkfifo /tmp/v1-held1 /tmp/v1-held2
hold() { sh -c 'echo $$ > /tmp/v1/c/cgroup.procs; x=$('$B' head -c 2000000 /dev/zero | '$B' tr "\0" a); echo held > '$1'; while :; do '$B' sleep 1; done' & }
hold /tmp/v1-held1
p1=$!
hold /tmp/v1-held2
p2=$!
read held < /tmp/v1-held1
read held < /tmp/v1-held2
before=$(cat c/memory.usage_in_bytes)
echo $p1 > e/cgroup.procs
echo $p2 > d/cgroup.procs
echo "moved-with-0=$([ $(cat e/memory.usage_in_bytes) -lt 1000000 ] && echo stays)"
echo "moved-with-3=$([ $(cat d/memory.usage_in_bytes) -gt 1500000 ] && echo follows)"
echo "left-behind=$([ $(cat c/memory.usage_in_bytes) -lt $((before - 1500000)) ] && echo less)"
kill $p1 $p2
$B sleep 1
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
