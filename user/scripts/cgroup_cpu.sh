#!/bin/sh
# The CPU controller through busybox: weights, the bandwidth limit and its
# statistics, two spinning groups sharing by weight, a limited spinner.
mkdir -p /proc /sys /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t cgroup2 none /sys/fs/cgroup
cd /sys/fs/cgroup
echo +cpu > cgroup.subtree_control
echo "subtree=$(cat cgroup.subtree_control)"
mkdir a b l
echo "files=$(ls a | grep '^cpu\.' | tr '\n' ' ')"
echo "weight-default=$(cat a/cpu.weight) nice=$(cat a/cpu.weight.nice) max=$(cat a/cpu.max)"
echo 0 > a/cpu.weight; echo "weight-0=$?"
echo 10001 > a/cpu.weight; echo "weight-10001=$?"
echo 1 > a/cpu.weight; echo "weight-1=$(cat a/cpu.weight)"
echo -20 > a/cpu.weight.nice; echo "nice-20=$(cat a/cpu.weight.nice) weight=$(cat a/cpu.weight)"
echo 20 > a/cpu.weight.nice; echo "nice20=$?"
echo 50000 > a/cpu.max; echo "max-quota=$(cat a/cpu.max)"
echo "max 200000" > a/cpu.max; echo "max-max=$(cat a/cpu.max)"
echo 999 > a/cpu.max; echo "max-999=$?"
echo "1000 999" > a/cpu.max; echo "period-999=$?"
echo "1000 1000001" > a/cpu.max; echo "period-1000001=$?"
echo fast > a/cpu.max; echo "max-word=$?"
echo "max 100000" > a/cpu.max
slice=/proc/sys/kernel/sched_cfs_bandwidth_slice_us
echo 0 > $slice; echo "slice-0=$?"
echo 1000 > $slice; echo "slice=$(cat $slice)"
echo 5000 > $slice
usage() { sed -n 's/^usage_usec //p' $1/cpu.stat; }
# Two spinners at weights 100 and 300.
echo 100 > a/cpu.weight
echo 300 > b/cpu.weight
sh -c 'echo $$ > /sys/fs/cgroup/a/cgroup.procs; while :; do :; done' &
sa=$!
sh -c 'echo $$ > /sys/fs/cgroup/b/cgroup.procs; while :; do :; done' &
sb=$!
sleep 1
a0=$(usage a); b0=$(usage b)
sleep 4
a1=$(usage a); b1=$(usage b)
kill $sa $sb
wait
da=$((a1 - a0)); db=$((b1 - b0))
r=$((db * 10 / (da + 1)))
echo "shares-ratio-x10=$r"
[ $r -ge 15 ] && [ $r -le 60 ] && echo "shares=ok" || echo "shares=off a=$da b=$db"
# A spinner held to 20 ms of every 100 ms.
echo "20000 100000" > l/cpu.max
sh -c 'echo $$ > /sys/fs/cgroup/l/cgroup.procs; while :; do :; done' &
sl=$!
sleep 1
l0=$(usage l); t0=$(sed 's/ .*//; s/\.//; s/^0*//' /proc/uptime)
sleep 4
l1=$(usage l); t1=$(sed 's/ .*//; s/\.//; s/^0*//' /proc/uptime)
kill $sl
wait
# Per cent of the elapsed time (uptime in hundredths of a second).
p=$(( (l1 - l0) / ((t1 - t0) * 100) ))
echo "limited-percent=$p"
[ $p -ge 5 ] && [ $p -le 40 ] && echo "limited=ok" || echo "limited=off $p% $((l1 - l0))us $((t1 - t0))cs"
nt=$(sed -n 's/^nr_throttled //p' l/cpu.stat)
[ "$nt" -gt 0 ] && echo "throttled=counted" || echo "throttled=none"
echo "stat-keys=$(sed 's/ .*//' l/cpu.stat | tr '\n' ' ')"
rmdir a b l
echo "rmdir=$?"
echo cgroup-cpu-done
