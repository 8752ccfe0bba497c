#!/bin/sh
# Indexed ext4 directories on IDE disks the host prepared
# (tools/ext4-dirs-test.sh).  Disk 0 holds a host-made ext4 with 1 KiB
# blocks, mounted with data=MODE: 10 000 creates and renames in one
# directory (its index grows a level and splits nodes), every name looked
# up, a one-block directory made indexed by its first overflow, mv across
# directories, ln, a rename that leaves a whiteout, mkdir -p, rm -r, df and
# fsfreeze.  Disk 1 is blank: Debian's mke2fs makes an ext4 with 4 KiB
# blocks whose directory under max_dir_size_kb=6 stops at 8 KiB, then one
# with its default blocks; a smaller churn and a directory held to
# max_dir_size_kb run there, and
# Debian's e2fsck -fn and tune2fs -l judge it after the unmount.
mkdir -p /proc /sys /dev /mnt /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mdev -s
mode=$1
mount -t ext4 -o data=$mode /dev/sda /mnt
echo "mount=$? $(grep ' /mnt ' /proc/mounts | cut -d' ' -f3,4)"
# Seeking the unindexed /holey goes by its block map: the hole at block 1,
# data again at block 2.
/t/ext4_dirs seek /mnt/holey
# A name added to a directory whose first block is full goes into the hole
# the host left at block 1 (not the empty block 2): the host's e2fsck then
# finds no hole.
: > /mnt/holey/a-name-for-the-hole
echo "holey=$? $(stat -c %s /mnt/holey)"
# A file renamed over another has its delayed blocks allocated by the
# rename, so its contents go with the rename's commit.
echo old > /mnt/replaced
sync
echo new-contents > /mnt/new-contents
mv /mnt/new-contents /mnt/replaced
echo "rename-flush=$(stat -c %b /mnt/replaced) $(cat /mnt/replaced)"
mkdir /mnt/big
/t/ext4_dirs churn /mnt/big 10000
echo "count=$(ls /mnt/big | wc -l)"
i=0
miss=0
while [ $i -lt 10000 ]; do
  [ -e /mnt/big/r-$i-of-a-longer-name ] || miss=$((miss + 1))
  [ -e /mnt/big/f-$i-of-a-longer-name ] && miss=$((miss + 1))
  i=$((i + 1))
done
echo "missing=$miss"
# The first name that overflows a one-block directory makes it indexed:
# the root in block 0, the two halves of the old block in blocks 1 and 2.
mkdir /mnt/small
i=0
while [ "$(stat -c %s /mnt/small)" = 1024 ] && [ $i -lt 100 ]; do
  : > /mnt/small/name-of-some-length-$i
  i=$((i + 1))
done
echo "first-index=$(stat -c %s /mnt/small)"
mkdir /mnt/other
mv /mnt/big/r-7-of-a-longer-name /mnt/other/moved
echo "mv=$? $(ls /mnt/big | wc -l) $(ls /mnt/other)"
ln /mnt/other/moved /mnt/big/hard
echo "ln=$? $(stat -c %h /mnt/other/moved)"
/t/ext4_dirs whiteout /mnt/other
echo "whiteout-node=$(stat -c '%F %t:%T %a' /mnt/other/w-src) $(ls /mnt/other | grep -c w-dst)"
mkdir -p /mnt/deep/a/b/c/d
echo "mkdir-p=$?"
# Without fast commits a directory rename counts no ineligible fast commit.
mv /mnt/deep/a/b/c /mnt/deep/a/c2
echo "dir-rename=$? $(grep -c '^"Dir renamed":.0$' /proc/fs/ext4/sda/fc_info)"
i=0
while [ $i -lt 300 ]; do : > /mnt/deep/a/b/name-with-some-length-$i; i=$((i + 1)); done
rm -r /mnt/deep
echo "rm-r=$? $(ls /mnt | grep -c deep)"
i=0
while [ $i -lt 10000 ]; do
  [ $((i % 2)) = 0 ] && { rm /mnt/big/r-$i-of-a-longer-name || break; }
  i=$((i + 1))
done
echo "unlinks=$i $(ls /mnt/big | wc -l)"
df /mnt > /dev/null
echo "df=$?"
fsfreeze --freeze /mnt
echo "freeze=$?"
fsfreeze --unfreeze /mnt
echo "thaw=$?"
: > /mnt/big/after-thaw
echo "after-thaw=$?"
umount /mnt
echo "umount=$?"
if [ -x /sbin/mke2fs ]; then
  # "-r 1": mke2fs takes this kernel's release number for one too old for
  # dynamic-revision filesystems.  With 4 KiB blocks and max_dir_size_kb=6
  # a directory of 4 KiB may still grow a block; one of 8 KiB may not.
  /sbin/mke2fs -q -F -r 1 -t ext4 -b 4096 /dev/sdb
  mount -t ext4 -o max_dir_size_kb=6 /dev/sdb /mnt
  mkdir /mnt/limit
  i=0
  while [ $i -lt 2000 ] && touch /mnt/limit/a-name-that-fills-blocks-sooner-$i 2>/dev/null; do i=$((i + 1)); done
  echo "dir-limit-4k=$(stat -c %s /mnt/limit) $([ $i -lt 2000 ] && echo refused)"
  umount /mnt
  /sbin/mke2fs -q -F -r 1 -t ext4 /dev/sdb
  echo "mke2fs=$?"
  mount -t ext4 /dev/sdb /mnt
  mkdir /mnt/d
  /t/ext4_dirs churn /mnt/d 3000
  rm -r /mnt/d
  echo "guest-rm-r=$?"
  mkdir /mnt/e
  /t/ext4_dirs churn /mnt/e 1000
  umount /mnt
  # A directory may not outgrow max_dir_size_kb: the name that needs a
  # fifth block is refused.
  mount -t ext4 -o max_dir_size_kb=16 /dev/sdb /mnt
  mkdir /mnt/limit
  i=0
  while [ $i -lt 2000 ] && touch /mnt/limit/a-name-that-fills-blocks-sooner-$i 2>/dev/null; do i=$((i + 1)); done
  echo "dir-limit=$(stat -c %s /mnt/limit) $([ $i -lt 2000 ] && echo refused)"
  umount /mnt
  echo "guest-umount=$?"
  /sbin/e2fsck -fn /dev/sdb > /dev/null 2>&1
  echo "guest-fsck=$?"
  /sbin/tune2fs -l /dev/sdb > /tmp/tune2fs 2>&1
  echo "tune2fs=$? $(grep -c '^Filesystem features:.*dir_index' /tmp/tune2fs)"
fi
echo "dirs-done"
