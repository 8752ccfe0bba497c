#!/bin/sh
# Every entry of the host-made ext4 tree on the IDE disk, mounted read-only:
# attributes, symlink targets and the sha256 of every regular file compared
# with what the host made (tools/make-ext4-tree-image.py), each file opened
# by its handle under the mount's root; the contents once more after the
# page and slab caches were dropped; then the same by name: the names find
# lists, stat of each, readlink and sha256sum.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mount -t ext4 -o ro /dev/sda /mnt
echo "tree-mount=$?"
ino_of() { grep " $1\$" /t/e4/tree.list | cut -d' ' -f1; }

bad=0; n=0
while read ino mode links uid gid size mtime rdev path; do
  got=$(/t/e4handle /mnt $ino)
  want="$ino $mode $links $uid $gid $size $mtime $rdev"
  if [ "$got" != "$want" ]; then echo "list $path: $got, want $want"; bad=$((bad + 1)); fi
  n=$((n + 1))
done < /t/e4/tree.list
echo "tree-list=$bad/$n"

bad=0; n=0
while read path target; do
  got=$(/t/e4handle /mnt $(ino_of $path) link)
  if [ "$got" != "$target" ]; then echo "link $path: $got, want $target"; bad=$((bad + 1)); fi
  n=$((n + 1))
done < /t/e4/tree.links
echo "tree-links=$bad/$n"

sums() {
  bad=0; n=0
  while read hash path; do
    got=$(/t/e4handle /mnt $(ino_of $path) cat | sha256sum | cut -d' ' -f1)
    if [ "$got" != "$hash" ]; then echo "sum $path: $got, want $hash"; bad=$((bad + 1)); fi
    n=$((n + 1))
  done < /t/e4/tree.sha256
  echo "tree-sums-$1=$bad/$n"
}
# The 64 MiB file goes out in large bios: reads issued plus reads merged
# into them stay far below its 16384 blocks.
set -- $(cat /sys/block/sda/stat)
before=$(($1 + $2))
/t/e4handle /mnt $(ino_of /mnt/big) cat > /dev/null
set -- $(cat /sys/block/sda/stat)
echo "big-bios=$(($1 + $2 - before))"
sums cold
echo 3 > /proc/sys/vm/drop_caches
sums dropped

# By name.
find /mnt -path /mnt/lost+found -prune -o -print | sort > /tmp/names
cut -d' ' -f9 /t/e4/tree.list | sort > /tmp/want
echo "/mnt" >> /tmp/want
sort /tmp/want > /tmp/want.sorted
if cmp -s /tmp/names /tmp/want.sorted; then echo "names=ok"; else echo "names differ:"; cat /tmp/names; fi
bad=0; n=0
while read ino mode links uid gid size mtime rdev path; do
  got=$(stat -c '%i %f %h %u %g %s %Y' $path)
  want="$ino $mode $links $uid $gid $size $mtime"
  if [ "$got" != "$want" ]; then echo "stat $path: $got, want $want"; bad=$((bad + 1)); fi
  n=$((n + 1))
done < /t/e4/tree.list
echo "stat-by-name=$bad/$n"
bad=0; n=0
while read path target; do
  if [ "$(readlink $path)" != "$target" ]; then echo "readlink $path: $(readlink $path)"; bad=$((bad + 1)); fi
  n=$((n + 1))
done < /t/e4/tree.links
echo "readlink=$bad/$n"
sha256sum $(cut -d' ' -f3 /t/e4/tree.sha256) > /tmp/sums
if cmp -s /tmp/sums /t/e4/tree.sha256; then echo "sha256sum=ok"; else echo "sha256sum differs:"; cat /tmp/sums; fi
ls -i1 /mnt/sub | sed 's/^ *//' > /tmp/ls
grep ' /mnt/sub/[^/]*$' /t/e4/tree.list | cut -d' ' -f1,9 | sed 's| /mnt/sub/| |' > /tmp/ls.want
if cmp -s /tmp/ls /tmp/ls.want; then echo "ls-i=ok"; else echo "ls -i differs:"; cat /tmp/ls; fi
# The extent-status cache's statistics after all that reading.
grep -q '^stats:$' /proc/fs/ext4/sda/es_shrinker_info && grep -q 'cache hits/misses$' /proc/fs/ext4/sda/es_shrinker_info &&
  echo "es-stats=ok"
umount /mnt
[ -e /proc/fs/ext4/sda ] || echo "es-stats-gone=ok"
echo "ext4-read-done"
