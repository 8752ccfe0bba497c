#!/bin/sh
# Control-group namespaces and delegation with Debian's unshare: the namespace root seen from inside, nsdelegate's refusals,
# a write by a user who does not own the group's files, and a version-1 release agent refused from another user namespace.
mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t cgroup2 -o nsdelegate none /sys/fs/cgroup
echo "options=$(grep cgroup2 /proc/mounts)"
cd /sys/fs/cgroup
mkdir g
echo $$ > g/cgroup.procs
echo "outside=$(cat /proc/self/cgroup)"
/usr/bin/unshare -C cat /proc/self/cgroup
/usr/bin/unshare -C sh -c 'echo 5 > /sys/fs/cgroup/g/cgroup.max.depth; echo "ns-max-depth=$?"; echo $$ > /sys/fs/cgroup/g/cgroup.procs; echo "ns-procs=$?"; echo $$ > /sys/fs/cgroup/cgroup.procs; echo "ns-escape=$?"'
echo "max-depth-after=$(cat g/cgroup.max.depth)"
echo $$ > cgroup.procs
mkdir -p /etc
printf 'root:x:0:0::/:/bin/sh\nu:x:1000:1000::/:/bin/sh\n' > /etc/passwd
printf 'root:x:0:\nu:x:1000:\n' > /etc/group
su u -c 'echo $$ > /sys/fs/cgroup/g/cgroup.procs; echo "non-owner=$?"'
# A version-1 release agent is set only from the initial user namespace.
mkdir -p /mnt/n
mount -t cgroup -o none,name=ns none /mnt/n
/usr/bin/unshare -U -r -C sh -c 'echo /x > /mnt/n/release_agent; echo "agent-from-userns=$?"'
echo /sbin/agent > /mnt/n/release_agent; echo "agent-from-init=$? $(cat /mnt/n/release_agent)"
umount /mnt/n
echo cgroupns-done
