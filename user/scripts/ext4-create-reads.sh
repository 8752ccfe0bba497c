#!/bin/sh
# Reads that ext4 creates cost, counted in /sys/block/sda/stat, on an IDE
# disk the host made (tools/ext4-create-reads-test.sh: 256-byte inodes, 16
# to a table block).  Once a first create has brought the bitmaps and the
# directory into the cache, 100 creates whose table blocks hold no other
# inode in use read nothing; nor does a chmod of a file alone in its table
# block once blockdev --flushbufs dropped that block (where no journal
# holds it: on ext2) and an unlink elsewhere brought the inode bitmap back;
# a create into that block after a fresh mount (lone in use there) reads
# it rather than zeroing it.  MODE: the filesystem type and data mode to
# mount with (ext4:ordered, ext4:journal, ext2:).
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
type=${1%%:*}
data=${1#*:}
remount_opts=
remount() {
  mount -t "$type" -o "${data:+data=$data,}${remount_opts:-defaults}" /dev/sda /mnt
}
# Read requests and sectors completed so far.
reads() { set -- $(cat /sys/block/sda/stat); echo "$1 $3"; }
# The reads since "$1" (the output of reads).
since() {
  set -- $1 $(reads)
  echo "$(($3 - $1)) sectors=$(($4 - $2))"
}
remount
echo "mount=$? $(grep ' /mnt ' /proc/mounts | cut -d' ' -f3)"
mkdir /mnt/new
: > /mnt/new/first
before=$(reads)
i=0
while [ $i -lt 100 ]; do : > /mnt/new/f$i; i=$((i + 1)); done
echo "fresh-creates=$i reads=$(since "$before")"
# Fill the table block of the last create, so that the next inode is the
# first of a block, and make "lone" there with data in a block.
last=$(stat -c %i /mnt/new/f99)
i=0
while [ $((last % 16)) != 0 ] && [ $i -lt 16 ]; do
  : > /mnt/new/g$i
  last=$(stat -c %i /mnt/new/g$i)
  i=$((i + 1))
done
echo "a record rebuilt from memory" > /mnt/lone
echo "lone-first-of-block=$(($(stat -c %i /mnt/lone) % 16))"
# The rest of lone's block taken (and freed again below, so that lone is
# alone there), then files up to table block 32 and a directory with a
# file beyond: the unlink there brings the inode bitmap back after the
# flush, and the table blocks it reads (read ahead from block 32 on) leave
# lone's out.
i=0
while [ $i -lt 15 ]; do : > /mnt/new/h$i; i=$((i + 1)); done
echo "lone-block-taken=$(($(stat -c %i /mnt/new/h14) - $(stat -c %i /mnt/lone)))"
i=0
last=0
while [ "$last" -lt 513 ] && [ $i -lt 600 ]; do
  : > /mnt/new/k$i
  last=$(stat -c %i /mnt/new/k$i)
  i=$((i + 1))
done
mkdir /mnt/far
: > /mnt/far/f
echo "far-beyond-lone=$((($(stat -c %i /mnt/far) - 1) / 16 >= 32 && ($(stat -c %i /mnt/lone) - 1) / 16 < 32))"
rm /mnt/new/h*
sync
blockdev --flushbufs /dev/sda
rm /mnt/far/f
before=$(reads)
chmod 600 /mnt/lone
echo "lone-chmod reads=$(since "$before")"
sync
umount /mnt
echo "umount=$?"
# Cold, without read-ahead: the next inode (the first of those freed)
# shares lone's table block, which must be read, not zeroed.
remount_opts=inode_readahead_blks=0
remount
: > /mnt/far/after
echo "after-beside-lone=$(($(($(stat -c %i /mnt/far/after) - 1)) / 16 == $(($(stat -c %i /mnt/lone) - 1)) / 16))"
echo "lone=$(stat -c '%a %s' /mnt/lone) $(cat /mnt/lone)"
echo "names=$(ls /mnt/new | wc -l)"
umount /mnt
echo "umount=$?"
echo "create-reads-done"
