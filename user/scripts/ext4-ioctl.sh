#!/bin/sh
# ext4's ioctls, extent reports, sysfs and proc files on an IDE disk the host
# made (tools/ext4-ioctl-test.sh): Debian's filefrag, chattr and lsattr,
# busybox fstrim, every file of /sys/fs/ext4 and /proc/fs/ext4 read, a
# sysfs write out of range refused, and /t/ext4_ioctl for the rest; the
# disk is unmounted for the host's e2fsck. The second disk (a scratch copy)
# takes an error through "trigger_fs_error" and a shutdown, the third a
# shutdown through a device freeze.
# With "fsync-jdata" it fsyncs overwrites of a data-journalled file and
# waits for the host to quit QEMU.
# The e2fsprogs programs are called by path (busybox has applets of the
# same names).
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
if [ "$1" = fsync-jdata ]; then
  # A file journalling its data (chattr +j on a "nodelalloc" mount, 128-byte
  # inodes: times in whole seconds, so most writes leave the inode clean):
  # each overwrite is fsynced; the host quits QEMU right after the last.
  mount -t ext4 -o nodelalloc /dev/sda /mnt
  echo "mount=$?"
  /usr/bin/chattr +j /mnt/j
  echo "chattr-j=$? $(/usr/bin/lsattr /mnt/j | cut -c1-22 | tr -cd 'j')"
  bad=0
  for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
    printf "m%02d" $i | dd of=/mnt/j bs=1 seek=$((i * 4096)) conv=notrunc 2>/dev/null || bad=$((bad + 1))
    sync /mnt/j || bad=$((bad + 1))
  done
  echo "fsync-jdata=$bad"
  while :; do sleep 10; done
fi
mount -t ext4 /dev/sda /mnt
echo "mount=$?"
dd if=/dev/zero of=/mnt/data bs=4096 count=64 2>/dev/null
dd if=/dev/zero of=/mnt/data bs=4096 count=16 seek=128 2>/dev/null
# Six separate blocks: more extents than the inode holds, so the tree has a leaf block.
for b in 0 2 4 6 8 10; do dd if=/dev/zero of=/mnt/frag bs=4096 count=1 seek=$b conv=notrunc 2>/dev/null; done
echo hello > /mnt/small
touch /mnt/xattr
sync
/usr/sbin/filefrag -v /mnt/data > /tmp/ff 2>&1
sed 's/^/ff: /' /tmp/ff
echo "filefrag=$? $(grep -c '^ *[0-9]*:' /tmp/ff) $(grep -o '[0-9]* extents* found' /tmp/ff)"
grep -q "eof" /tmp/ff && echo "filefrag-eof=1"
/usr/bin/chattr +i /mnt/small
echo "chattr-i=$?"
echo "lsattr-i=$(/usr/bin/lsattr /mnt/small | cut -c1-22 | tr -cd 'ie-' | tr -d '-')"
echo more >> /mnt/small 2>/dev/null
echo "write-immutable=$?"
rm -f /mnt/small 2>/dev/null
echo "rm-immutable=$? $(cat /mnt/small)"
/usr/bin/chattr -i /mnt/small
echo "chattr-minus-i=$?"
/usr/bin/chattr +a /mnt/small
echo "chattr-a=$? $(/usr/bin/lsattr /mnt/small | cut -c1-22 | tr -cd 'ae')"
echo appended >> /mnt/small
echo "append=$?"
truncate -s 0 /mnt/small 2>/dev/null
echo "truncate-append=$? $(wc -l < /mnt/small)"
/usr/bin/chattr -a /mnt/small
echo "chattr-minus-a=$?"
# Data journalling switched on and off for one file (the journal flushed on the way off).
/usr/bin/chattr +j /mnt/small
echo "chattr-j=$? $(/usr/bin/lsattr /mnt/small | cut -c1-22 | tr -cd 'j')"
echo journalled >> /mnt/small
/usr/bin/chattr -j /mnt/small
echo "chattr-minus-j=$? $(/usr/bin/lsattr /mnt/small | cut -c1-22 | tr -cd 'j' | wc -c) $(grep -c journalled /mnt/small)"
/t/ext4_ioctl /mnt /mnt/frag /mnt/xattr 16384
busybox fstrim -v /mnt > /tmp/trim 2>&1
echo "fstrim=$? $(grep -c 'trimmed' /tmp/trim)"
dev=/sys/fs/ext4/sda
n=0
bad=0
for f in $dev/* /sys/fs/ext4/features/*; do
  case $f in */trigger_fs_error) continue ;; esac
  if cat "$f" > /dev/null 2>&1; then n=$((n + 1)); else bad=$((bad + 1)); echo "unreadable $f"; fi
done
echo "sysfs-read=$n bad=$bad"
echo "features=$(cat /sys/fs/ext4/features/* | sort -u)"
echo "max_writeback_mb_bump=$(cat $dev/max_writeback_mb_bump) journal_task=$(cat $dev/journal_task | tr -cd '0-9' | wc -c)"
echo 3 > $dev/inode_readahead_blks 2>/dev/null
echo "readahead-3=$? $(cat $dev/inode_readahead_blks)"
echo 0 > $dev/inode_readahead_blks
echo "readahead-0=$? $(cat $dev/inode_readahead_blks)"
echo 32 > $dev/inode_readahead_blks
echo 16384 > $dev/reserved_clusters 2>/dev/null
echo "reserved-all=$?"
echo 1024 > $dev/reserved_clusters
echo "reserved-1024=$? $(cat $dev/reserved_clusters)"
echo 7 > $dev/mb_stream_req
echo "mb_stream_req=$? $(cat $dev/mb_stream_req)"
for f in options mb_groups es_shrinker_info fc_info; do
  cat /proc/fs/ext4/sda/$f > /tmp/p 2>&1
  echo "proc-$f=$? $(wc -l < /tmp/p)"
done
echo "options-first=$(head -n1 /proc/fs/ext4/sda/options) $(grep -c '^data=ordered$' /proc/fs/ext4/sda/options)"
echo "errors_count=$(cat $dev/errors_count)"
echo 0 > $dev/reserved_clusters
dd if=/dev/urandom of=/mnt/loader bs=4096 count=5 2>/dev/null
sum=$(md5sum < /mnt/loader)
/t/ext4_ioctl swap /mnt/loader
sync
echo 3 > /proc/sys/vm/drop_caches
[ "$(md5sum < /mnt/loader)" = "$sum" ] && echo "swap-data-kept=1"
umount /mnt
echo "umount=$? $([ -d $dev ] && echo kept || echo gone)"
mount -t ext4 /dev/sdb /mnt
echo "mount-second=$?"
two=/sys/fs/ext4/sdb
echo test > $two/trigger_fs_error
echo "trigger=$? $(cat $two/errors_count) $(cat $two/first_error_func) $(cat $two/last_error_func)"
echo "first_error_time=$([ "$(cat $two/first_error_time)" -gt 0 ] && echo set)"
touch /mnt/f
/t/ext4_ioctl shutdown /mnt/f 2
touch /mnt/g 2>/dev/null
echo "after-shutdown=$?"
umount /mnt
echo "umount-second=$?"
# Shutting down through a freeze of the device (mode 0) on the third disk.
mount -t ext4 /dev/sdc /mnt
echo hello > /mnt/f
/t/ext4_ioctl shutdown /mnt/f 0
touch /mnt/g 2>/dev/null
echo "after-shutdown-0=$?"
umount /mnt
echo "umount-third=$?"
echo "ioctl-script-done"
