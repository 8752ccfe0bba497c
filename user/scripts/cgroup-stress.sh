#!/bin/sh
# stress-ng's CPU stressor in a group held to 20 ms of every 100 ms.
mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t cgroup2 none /sys/fs/cgroup
cd /sys/fs/cgroup
echo +cpu > cgroup.subtree_control
mkdir s
echo "20000 100000" > s/cpu.max
t0=$(sed 's/ .*//; s/\.//; s/^0*//' /proc/uptime)
sh -c 'echo $$ > /sys/fs/cgroup/s/cgroup.procs; exec stress-ng --cpu 2 --taskset 0 --timeout 4s --quiet'
echo "stress-status=$?"
t1=$(sed 's/ .*//; s/\.//; s/^0*//' /proc/uptime)
u=$(sed -n 's/^usage_usec //p' s/cpu.stat)
p=$((u / ((t1 - t0) * 100)))
echo "stress-percent=$p"
[ $p -le 40 ] && echo "stress-limited=ok" || echo "stress-limited=off"
nt=$(sed -n 's/^nr_throttled //p' s/cpu.stat)
[ "$nt" -gt 0 ] && echo "stress-throttled=counted" || echo "stress-throttled=none"
echo cgroup-stress-done
