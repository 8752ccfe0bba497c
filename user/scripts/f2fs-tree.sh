#!/bin/sh
# The host-made f2fs tree on the IDE disk, mounted read-only: "ls -lnR" of
# every entry but the directories against what the host's busybox listed of
# the source tree (tools/make-f2fs-tree-image.py), the sha256 of every regular
# file before and after the caches are dropped, the 20 000 names of one
# directory, and a directory kept inline in its inode.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t f2fs -o ro /dev/sda /mnt
echo "tree-mount=$?"
cd /mnt
ls -lnR . | grep -v '^d' | grep -v '^total ' > /tmp/ls
if cmp -s /tmp/ls /t/f2fs/tree.ls; then echo "ls=ok"; else echo "ls differs:"; diff /t/f2fs/tree.ls /tmp/ls | head -40; fi
cd /
sums() {
  sha256sum -c /t/f2fs/tree.sha256 2>&1 | grep 'FAILED$' > /tmp/bad
  head -5 /tmp/bad
  echo "sha256sum-$1=$(wc -l < /tmp/bad)"
}
sums cold
echo 3 > /proc/sys/vm/drop_caches
sums dropped
echo "many=$(ls /mnt/many | wc -l)/$(cat /t/f2fs/tree.count)"
echo "idir=$(ls -a /mnt/idir | tr '\n' ' ')"
echo "idir-a=$(cat /mnt/idir/a)"
echo "idir-child=$(ls -a /mnt/idir/child | tr '\n' ' ')"
echo "fast=$(readlink /mnt/fast)"
ls /mnt/nothing-here 2>/dev/null
echo "missing=$?"
echo "fsck-messages=$(dmesg | grep -c 'run fsck')"
umount /mnt
echo "umount=$?"
echo "f2fs-tree-done"
