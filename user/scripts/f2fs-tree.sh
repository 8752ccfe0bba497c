#!/bin/sh
# The host-made f2fs tree on the IDE disk, mounted read-only: "ls -lnR" of
# every entry but the directories against what the host's busybox listed of
# the source tree (tools/make-f2fs-tree-image.py), the sha256 of every regular
# file before and after the caches are dropped, the 20 000 names of one
# directory, a directory kept inline in its inode, and seeks to data and holes
# in a file whose holes lie in its inode, its direct nodes, a missing direct
# node and under an indirect node.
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
seeks() { f=$1; shift; /t/extent_probe $f "$@" | grep '^seek_'; }
{ seeks /mnt/sparse 0 16384 4096000 4104192 7733248 12288000 12296192 12582911 12582912
  seeks /mnt/tiny 3 8
  seeks /mnt/big 0 67108863; } > /tmp/seeks
cat > /tmp/seeks.want <<'END'
seek_hole 0 -> 16384
seek_data 0 -> 0
seek_hole 16384 -> 16384
seek_data 16384 -> 4096000
seek_hole 4096000 -> 4104192
seek_data 4096000 -> 4096000
seek_hole 4104192 -> 4104192
seek_data 4104192 -> 12288000
seek_hole 7733248 -> 7733248
seek_data 7733248 -> 12288000
seek_hole 12288000 -> 12296192
seek_data 12288000 -> 12288000
seek_hole 12296192 -> 12296192
seek_data 12296192 -> -6
seek_hole 12582911 -> 12582911
seek_data 12582911 -> -6
seek_hole 12582912 -> -6
seek_data 12582912 -> -6
seek_hole 3 -> 8
seek_data 3 -> 3
seek_hole 8 -> -6
seek_data 8 -> -6
seek_hole 0 -> 67108864
seek_data 0 -> 0
seek_hole 67108863 -> 67108864
seek_data 67108863 -> 67108863
END
if cmp -s /tmp/seeks /tmp/seeks.want; then echo "seeks=ok"; else echo "seeks differ:"; diff /tmp/seeks.want /tmp/seeks; fi
# Inline content counts as blocks although it takes none: a file of 8 and one of 3000 bytes, and the
# inline directory of 3476.
echo "inline-blocks=$(stat -c %b /mnt/tiny) $(stat -c %b /mnt/small) $(stat -c %b /mnt/idir)"
# /sub claims 64 levels: the first lookup that walks them all says so and goes on with 63.  A
# read-only mount keeps that clamp in memory only, so the inode read again after the caches were
# dropped says it once more: two lines in all.
ls /mnt/sub/nothing-here 2>/dev/null
ls /mnt/sub/nothing-either 2>/dev/null
echo "max-depth=$(dmesg | grep -c 'Corrupted max_depth of [0-9]*: 64$')"
# A relative link in the deep directory, read through.
echo "sub-odd=$(cat /mnt/sub/up | sha256sum | cut -c1-8)"
echo "fsck-messages=$(dmesg | grep -c 'run fsck')"
umount /mnt
echo "umount=$?"
echo "f2fs-tree-done"
