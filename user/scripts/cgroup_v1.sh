#!/bin/sh
# Version-1 control groups through busybox: the cpu and cpuacct
# controllers on their own hierarchy, a named hierarchy without
# controllers, the option refusals, and a release agent that leaves a
# marker when its group empties.
mkdir -p /proc /sys /tmp /mnt/v1 /mnt/n /mnt/n2 /mnt/x
mount -t proc proc /proc
mount -t sysfs sysfs /sys
# Booted with "cgroup_no_v1=cpu,named": cpu and named hierarchies refused.
if [ "$1" = off ]; then
  mount -t cgroup -o cpu none /mnt/x; echo "off-cpu=$?"
  mount -t cgroup -o none,name=n none /mnt/x; echo "off-named=$?"
  mount -t cgroup -o pids none /mnt/x; echo "off-pids=$?"
  echo cgroup-v1-off-done
  exit 0
fi
echo "cgroups-before=$(grep '^cpu	' /proc/cgroups)"
mount -t cgroup -o cpu,cpuacct none /mnt/v1
echo "v1-mount=$?"
echo "v1-options=$(grep /mnt/v1 /proc/mounts)"
echo "v1-self=$(cat /proc/self/cgroup)"
echo "cgroups-v1=$(grep '^cpu	' /proc/cgroups)"
echo "v1-root-files=$(ls /mnt/v1 | tr '\n' ' ')"
cd /mnt/v1
mkdir g
echo "v1-group-files=$(ls g | tr '\n' ' ')"
echo $$ > g/tasks
echo "self-listed=$(grep -c "^$$\$" g/tasks) procs-listed=$(grep -c "^$$\$" g/cgroup.procs)"
sort_check() { prev=0; while read p; do [ "$p" -gt "$prev" ] || { echo unsorted; return; }; prev=$p; done; echo sorted; }
echo "tasks-order=$(cat g/tasks | sort_check)"
echo "shares=$(cat g/cpu.shares) quota=$(cat g/cpu.cfs_quota_us) period=$(cat g/cpu.cfs_period_us)"
echo 500 > g/cpu.cfs_quota_us; echo "quota-500=$?"
echo 999 > g/cpu.cfs_period_us; echo "period-999=$?"
echo "rt=$(cat g/cpu.rt_runtime_us) $(cat g/cpu.rt_period_us) root-rt=$(cat cpu.rt_runtime_us)"
echo 960000 > g/cpu.rt_runtime_us; echo "rt-over-global=$?"
echo 100000 > g/cpu.rt_runtime_us; echo "rt-runtime=$(cat g/cpu.rt_runtime_us)"
u0=$(cat g/cpuacct.usage)
i=0; while [ $i -lt 20000 ]; do i=$((i + 1)); done
u1=$(cat g/cpuacct.usage)
[ "$u1" -gt "$u0" ] && echo "usage=grows" || echo "usage=stuck $u0 $u1"
echo "notify-default=$(cat g/notify_on_release) clone-children=$(cat g/cgroup.clone_children)"
# The controllers are bound here: another set with cpu is busy.
mount -t cgroup -o cpu none /mnt/x; echo "cpu-elsewhere=$?"
mount -t cgroup -o noprefix,pids none /mnt/x; echo "noprefix=$?"
mount -t cgroup -o none,pids none /mnt/x; echo "none-with-pids=$?"
mount -t cgroup -o all,pids none /mnt/x; echo "all-with-pids=$?"
mount -t cgroup -o name=bad/name none /mnt/x; echo "bad-name=$?"
mount -t cgroup -o name=absent none /mnt/x; echo "name-alone=$?"
mount -t cgroup -o nosuch none /mnt/x; echo "unknown=$?"
# A named hierarchy without controllers, found again by its name.
mount -t cgroup -o none,name=test none /mnt/n; echo "named=$?"
mount -t cgroup -o name=test none /mnt/n2; echo "named-again=$?"
echo "named-options=$(grep /mnt/n2 /proc/mounts)"
echo "named-self=$(grep name=test /proc/self/cgroup)"
mount -o remount,none,name=test none /mnt/n; echo "remount-same=$?"
mount -o remount,none,name=other none /mnt/n; echo "remount-other-name=$?"
# Groups are renamed in place only.
mkdir /mnt/n/q /mnt/n/p
busybox mv /mnt/n/q /mnt/n/q2; echo "rename=$? $(ls -d /mnt/n/q*)"
busybox mv /mnt/n/q2 /mnt/n/p/q2 2>/dev/null; echo "rename-across=$?"
rmdir /mnt/n/q2 /mnt/n/p
cat > /tmp/agent <<'AGENT'
#!/bin/sh
echo "released $1" > /tmp/marker
AGENT
busybox chmod 755 /tmp/agent
echo /tmp/agent > /mnt/n/release_agent
echo "agent=$(cat /mnt/n2/release_agent)"
mkdir /mnt/n/r
echo 1 > /mnt/n/r/notify_on_release
sh -c 'echo $$ > /mnt/n/r/tasks; echo "in-r=$(grep -c . /mnt/n/r/tasks)"'
i=0; while [ ! -s /tmp/marker ] && [ $i -lt 20 ]; do sleep 1; i=$((i + 1)); done
echo "marker=$(cat /tmp/marker)"
rmdir /mnt/n/r; echo "rmdir-r=$?"
umount /mnt/n2; umount /mnt/n
# The hierarchy goes once its last reference is released, after the unmount.
i=0; while grep -q name=test /proc/self/cgroup && [ $i -lt 10 ]; do sleep 1; i=$((i + 1)); done
echo "named-gone=$(grep -c name=test /proc/self/cgroup)"
# Back to the root, and the controllers return to the default hierarchy.
echo $$ > /mnt/v1/tasks
rmdir /mnt/v1/g; echo "rmdir-g=$?"
cd /
umount /mnt/v1; echo "umount=$?"
i=0; while ! grep -q '^cpu	0' /proc/cgroups && [ $i -lt 10 ]; do sleep 1; i=$((i + 1)); done
echo "cgroups-after=$(grep '^cpu	' /proc/cgroups)"
mount -t cgroup2 none /sys/fs/cgroup
echo "v2-controllers=$(cat /sys/fs/cgroup/cgroup.controllers)"
echo cgroup-v1-done
