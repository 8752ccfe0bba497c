#!/bin/sh
# Real-time tasks and group run time: under cgroup2 no group has any, so
# chrt fails inside a cpu group and works at the root, and a real-time
# task may not move into such a group; on a version-1 cpu hierarchy a
# group accepts chrt once it is given run time, and that run time cannot
# be taken away under a real-time task.
mkdir -p /proc /sys /mnt/v1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t cgroup2 none /sys/fs/cgroup
cd /sys/fs/cgroup
echo +cpu > cgroup.subtree_control
mkdir a
sh -c 'echo $$ > /sys/fs/cgroup/a/cgroup.procs; chrt -f 10 true'; echo "chrt-in-group=$?"
chrt -f 10 true; echo "chrt-at-root=$?"
chrt -f 10 sh -c 'echo $$ > /sys/fs/cgroup/a/cgroup.procs'; echo "rt-move=$?"
rmdir a
cd /
# The removed group's state goes away in the background: cpu moves to a
# version-1 hierarchy once its root has no children left.
i=0; until mount -t cgroup -o cpu none /mnt/v1 2>/dev/null || [ $i -ge 10 ]; do sleep 1; i=$((i + 1)); done
grep -q /mnt/v1 /proc/mounts; echo "v1-mount=$?"
cd /mnt/v1
mkdir g
echo $$ > g/tasks
echo "v1-rt=$(cat g/cpu.rt_runtime_us) $(cat g/cpu.rt_period_us)"
chrt -f 10 true; echo "v1-chrt-no-runtime=$?"
echo 100000 > g/cpu.rt_runtime_us
chrt -f 10 true; echo "v1-chrt-with-runtime=$?"
chrt -f 10 sh -c 'echo 0 > /mnt/v1/g/cpu.rt_runtime_us'; echo "v1-runtime-busy=$?"
echo $$ > tasks
rmdir g
cd /
umount /mnt/v1
echo cgroup-rt-done
