#!/bin/sh
# Control groups through busybox: the cgroup2 mount, a group with the
# process-number controller, moves, limits, the freezer and thread mode.
mkdir -p /proc /sys /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "before-mount=[$(cat /proc/self/cgroup)]"
mount -t cgroup2 none /sys/fs/cgroup
echo "mount-status=$?"
cd /sys/fs/cgroup
echo "root-controllers=$(cat cgroup.controllers)"
echo +pids > cgroup.subtree_control
echo "subtree=$(cat cgroup.subtree_control)"
mkdir g
echo $$ > g/cgroup.procs
echo "self=$(cat /proc/self/cgroup)"
echo "g-procs=$(cat g/cgroup.procs | wc -l)"
echo "g-events=$(cat g/cgroup.events | tr '\n' ' ')"
rmdir g
echo "rmdir-populated=$?"
mkdir e
rmdir e
echo "rmdir-empty=$?"
# pids.max 3 on a shell in g: it counts as one, two sleeps fill the
# group and the third fork fails (the shell reports it and exits).
echo $$ > cgroup.procs
echo 3 > g/pids.max
sh -c 'echo $$ > /sys/fs/cgroup/g/cgroup.procs; sleep 9 & sleep 9 & echo two-started; sleep 9 & echo third-started'
echo "pids-shell-status=$?"
echo "pids-current=$(cat g/pids.current)"
echo "pids-events=$(cat g/pids.events)"
kill $(cat g/cgroup.procs) 2>/dev/null
sleep 1
echo "pids-after-kill=$(cat g/pids.current)"
echo 32769 > g/pids.max
echo "pids-max-32769=$?"
echo 32768 > g/pids.max
echo "pids-max=$(cat g/pids.max)"
echo max > g/pids.max
# The freezer: a counting loop stops and resumes.
mkdir g/f
sh -c 'echo $$ > /sys/fs/cgroup/g/f/cgroup.procs; i=0; while :; do i=$((i+1)); echo $i > /tmp/count; done' &
loop=$!
sleep 1
echo 1 > g/f/cgroup.freeze
# Under load the loop may take a while to reach its trap: wait for "frozen 1".
n=0
while ! grep -q "frozen 1" g/f/cgroup.events && [ $n -lt 20 ]; do sleep 1; n=$((n+1)); done
echo "frozen-events=$(cat g/f/cgroup.events | tr '\n' ' ')"
a=$(cat /tmp/count)
sleep 1
b=$(cat /tmp/count)
[ "$a" = "$b" ] && echo "frozen-count=still" || echo "frozen-count=moved $a $b"
echo 0 > g/f/cgroup.freeze
n=0
c=$b
while [ "$c" = "$b" ] && [ $n -lt 20 ]; do sleep 1; c=$(cat /tmp/count); n=$((n+1)); done
[ "$c" != "$b" ] && echo "thawed-count=moving" || echo "thawed-count=still $b $c"
echo "thawed-events=$(cat g/f/cgroup.events | tr '\n' ' ')"
kill $loop
wait
# Thread mode.
mkdir t t/a t/b
echo threaded > t/a/cgroup.type
echo "t-type=$(cat t/cgroup.type) a-type=$(cat t/a/cgroup.type) b-type=$(cat t/b/cgroup.type)"
echo $$ > t/b/cgroup.procs
echo "move-invalid=$?"
echo $$ > t/a/cgroup.threads
echo "move-thread-across=$?"
echo $$ > t/a/cgroup.procs
echo "move-proc-threaded=$?"
# Depth limit.
mkdir d
echo 1 > d/cgroup.max.depth
mkdir d/one
mkdir d/one/two
echo "depth-2=$?"
echo "max-depth=$(cat d/cgroup.max.depth)"
echo "stat=$(cat cgroup.stat | tr '\n' ' ')"
echo "cpu-stat=$(cat g/cpu.stat | tr '\n' ' ')"
echo "features=$(cat /sys/kernel/cgroup/features | tr '\n' ' ')"
echo "delegate=$(cat /sys/kernel/cgroup/delegate | tr '\n' ' ')"
# "cgroup.procs" read two bytes at a time lists every process once.
mkdir r
for i in 1 2 3 4; do sleep 60 & echo $! > r/cgroup.procs; done
whole=$(cat r/cgroup.procs | wc -l)
small=$(dd if=r/cgroup.procs bs=2 2>/dev/null | wc -l)
echo "procs-small-reads=$whole $small"
kill $(cat r/cgroup.procs)
wait
rmdir r
echo cgroup-done
