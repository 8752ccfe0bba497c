#!/bin/sh
# ext4's namespace operations on an IDE disk the host made
# (tools/ext4-names-test.sh): many creates and renames in one directory,
# mkdir -p, ln, symbolic links kept in the inode and in a block, mknod,
# mv across directories (an indexed one too) and over an existing name,
# an exchange, rm -r, rmdir, a file unlinked while open, df; then sync and
# unmount.  MODE picks the mount;
# "fsync-new" fsyncs a new file on ext2 and waits for the host to quit.
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mode=$1
case $mode in
ordered|journal) mount -t ext4 -o data=$mode /dev/sda /mnt ;;
orphans) mount -t ext4 /dev/sda /mnt ;;
fsync-new) mount -t ext2 /dev/sda /mnt ;;
ext2) mount -t ext2 /dev/sda /mnt ;;
esac
echo "mount=$? $(grep ' /mnt ' /proc/mounts | cut -d' ' -f3,4)"
if [ "$mode" = fsync-new ]; then
  # Without a journal, fsync of a new file writes the directories its name
  # was just added to; the host quits QEMU right after it.
  mkdir -p /mnt/n1/n2
  sync
  mkdir /mnt/n1/n2/n3
  echo hello > /mnt/n1/n2/n3/new
  sync /mnt/n1/n2/n3/new
  echo "fsync-new=$?"
  while :; do sleep 10; done
fi
if [ "$mode" = orphans ]; then
  echo "trunc=$(wc -c < /mnt/trunc) $(ls /mnt | grep -c '^dd$')"
  echo "cleanup=$(dmesg | grep -c "1 orphan inode deleted") $(dmesg | grep -c "1 truncate cleaned up")"
  umount /mnt
  echo "umount=$?"
  echo "names-done"
  exit 0
fi
mkdir /mnt/many && echo "mkdir=0"
i=0
while [ $i -lt 1500 ]; do : > /mnt/many/file-with-a-longer-name-$i || break; i=$((i + 1)); done
echo "creates=$i"
i=0
while [ $i -lt 1500 ]; do
  [ $((i % 3)) = 0 ] && { mv /mnt/many/file-with-a-longer-name-$i /mnt/many/r$i || break; }
  i=$((i + 1))
done
echo "renames=$i"
i=0
while [ $i -lt 1500 ]; do
  [ $((i % 3)) = 1 ] && { rm /mnt/many/file-with-a-longer-name-$i || break; }
  i=$((i + 1))
done
echo "unlinks=$i"
echo "count=$(ls /mnt/many | wc -l)"
# The indexed directory moves to another parent: its ".." in the index
# root changes (the host's e2fsck checks the root's checksum).
mkdir /mnt/mvdst
mv /mnt/many /mnt/mvdst/many
echo "mv-indexed=$? $(ls /mnt/mvdst/many | wc -l) $(stat -c %h /mnt/mvdst)"
mkdir -p /mnt/a/b/c/d
echo "mkdir-p=$?"
echo hello > /mnt/a/b/c/d/f
ln /mnt/a/b/c/d/f /mnt/hard
echo "ln=$? $(stat -c %h /mnt/hard)"
ln -s /a/b/c/d/f /mnt/short
ln -s /a/0123456789012345678901234567890123456789012345678901234567890123456789/x /mnt/long
echo "symlink=$(readlink /mnt/short) $(readlink /mnt/long | wc -c)"
mkfifo /mnt/fifo
echo "mkfifo=$?"
mkdir /mnt/dst
mv /mnt/a/b /mnt/dst/b
echo "mv-dir=$? $(cat /mnt/dst/b/c/d/f) $(stat -c %h /mnt/a) $(stat -c %h /mnt/dst)"
# A directory and a file of another directory exchange names: one link
# count moves between the parents, and ".." follows the directory.
mkdir -p /mnt/xa/sub /mnt/xb
echo f > /mnt/xb/file
r=$(/t/renamex /mnt/xa/sub /mnt/xb/file)
dotdot=other
[ "$(stat -c %i /mnt/xb/file/..)" = "$(stat -c %i /mnt/xb)" ] && dotdot=parent
echo "exchange=$r $(stat -c %h /mnt/xa) $(stat -c %h /mnt/xb) $(cat /mnt/xa/sub) $dotdot"
echo old > /mnt/over
echo new > /mnt/newer
mv /mnt/newer /mnt/over
echo "mv-over=$? $(cat /mnt/over)"
mkdir -p /mnt/tree/x/y /mnt/tree/z
i=0
while [ $i -lt 40 ]; do echo $i > /mnt/tree/x/y/$i; i=$((i + 1)); done
cp /bin/busybox /mnt/tree/z/bb
rm -r /mnt/tree
echo "rm-r=$? $(ls /mnt | grep -c tree)"
mkdir /mnt/empty /mnt/full
: > /mnt/full/f
rmdir /mnt/empty
echo "rmdir=$?"
rmdir /mnt/full 2>/dev/null
echo "rmdir-full=$?"
cp /bin/busybox /mnt/open
exec 3< /mnt/open
rm /mnt/open
sync
cat <&3 > /dev/null
echo "open-unlinked=$?"
exec 3<&-
df /mnt > /dev/null
echo "df=$?"
sync
echo "sync=$?"
umount /mnt
echo "umount=$?"
echo "names-done"
